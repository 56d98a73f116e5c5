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
  openssh-server openssh-client python3-paramiko python3-asyncssh golang-go golang-golang-x-crypto-dev
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev llvm-16
  chromium fonts-dejavu-core iproute2)
# Release archives and packages: the .deb tools, the icon of the Windows program.
QUORVEL_RELEASE_PACKAGES=(dpkg-dev lintian desktop-file-utils librsvg2-bin icoutils fonts-dejavu-core)

# The Linux ARM64 build: Debian's aarch64 cross compiler, qemu to run its
# programs, and the arm64 libraries through multiarch, one package a line.
QUORVEL_ARM64_PACKAGES=(crossbuild-essential-arm64 qemu-user-static
  libc6:arm64
  libstdc++6:arm64
  libgcrypt20:arm64
  libgpg-error0:arm64
  libsodium-dev:arm64)
# Development packages that Debian 12 does not let stand beside their amd64
# twins (not Multi-Arch: same): their arm64 build, of the same version as the
# installed runtime library, is unpacked into QUORVEL_ARM64_DEV instead, where
# cmake/aarch64-linux-gnu.cmake looks for headers and link libraries.
QUORVEL_ARM64_UNPACKED=(libgcrypt20-dev libgpg-error-dev)
QUORVEL_ARM64_DEV=${QUORVEL_ARM64_DEV:-/opt/quorvel/arm64-dev}

# Adds the arm64 architecture, installs QUORVEL_ARM64_PACKAGES and unpacks
# QUORVEL_ARM64_UNPACKED.
quorvel_arm64_packages() {
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Füge die Architektur arm64 hinzu" >&2
    "${sudo[@]}" dpkg --add-architecture arm64
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  fi
  quorvel_install "${QUORVEL_ARM64_PACKAGES[@]}"
  local package runtime version stamp work
  for package in "${QUORVEL_ARM64_UNPACKED[@]}"; do
    # The runtime library the -dev package depends on fixes the version.
    runtime=$(apt-cache show "$package" | sed -n 's/^Depends:.*\b\(lib[a-z0-9-]*[0-9]\) (= \([^)]*\)).*/\1/p' | head -n1)
    version=$(dpkg-query -W -f='${Version}' "$runtime:arm64")
    stamp="$QUORVEL_ARM64_DEV/.unpacked/$package=$version"
    [ -e "$stamp" ] && continue
    echo "Entpacke $package:arm64 $version nach $QUORVEL_ARM64_DEV" >&2
    work=$(mktemp -d)
    # apt checks the package against the signed archive index.
    (cd "$work" && "${sudo[@]}" apt-get download -q -o APT::Sandbox::User=root "$package:arm64=$version" >&2) &&
      "${sudo[@]}" mkdir -p "$QUORVEL_ARM64_DEV/.unpacked" &&
      "${sudo[@]}" dpkg-deb -x "$work"/*.deb "$QUORVEL_ARM64_DEV" &&
      "${sudo[@]}" touch "$stamp" || { rm -rf "$work"; return 1; }
    rm -rf "$work"
  done
  # A link library that names its runtime library relatively points at the
  # one that multiarch installed.
  local link
  for link in "$QUORVEL_ARM64_DEV"/usr/lib/aarch64-linux-gnu/*.so; do
    [ -L "$link" ] && [ ! -e "$link" ] || continue
    "${sudo[@]}" ln -sfn "/usr/lib/aarch64-linux-gnu/$(readlink "$link")" "$link"
  done
}

# The browser tests' npm packages, pinned by tests/browser/package-lock.json.
# node and npm come with the machine image; Debian's nodejs is the fallback
# (never Debian's npm package, which conflicts with the image's npm).
quorvel_browser_packages() {
  command -v node >/dev/null || quorvel_install nodejs
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) >&2
}
