# Installs the Debian packages that are missing; sourced by scripts/run and scripts/test.
quorvel_install() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installiere: ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

QUORVEL_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgcrypt20-dev libsodium-dev libboost1.81-dev unicode-data python3)
QUORVEL_TEST_PACKAGES=(libgtest-dev googletest
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine64
  autoconf automake libtool dpkg-dev
  openssh-server openssh-client python3-paramiko golang-go golang-golang-x-crypto-dev
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev llvm-16
  chromium fonts-dejavu-core iproute2)

# The browser tests' npm packages, pinned by tests/browser/package-lock.json.
# node and npm come with the machine image; Debian's nodejs is the fallback
# (never Debian's npm package, which conflicts with the image's npm).
quorvel_browser_packages() {
  command -v node >/dev/null || quorvel_install nodejs
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) >&2
}
