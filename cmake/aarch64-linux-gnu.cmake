# Cross build of the Linux ARM64 program with Debian's aarch64 toolchain
# (crossbuild-essential-arm64). The arm64 libraries come through multiarch
# (/usr/lib/aarch64-linux-gnu, headers that differ by architecture in
# /usr/include/aarch64-linux-gnu); the few -dev packages that cannot stand
# beside their amd64 twins are unpacked into QUORVEL_ARM64_DEV by
# scripts/lib/packages.sh (quorvel_arm64_packages). A further library needs
# only its arm64 package there: find_library, find_path and pkg-config look
# in both places.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

if(DEFINED ENV{QUORVEL_ARM64_DEV})
  set(QUORVEL_ARM64_DEV $ENV{QUORVEL_ARM64_DEV})
else()
  set(QUORVEL_ARM64_DEV /opt/quorvel/arm64-dev)
endif()
if(NOT EXISTS ${QUORVEL_ARM64_DEV}/usr/include)
  message(FATAL_ERROR "${QUORVEL_ARM64_DEV} is missing: run `. scripts/lib/packages.sh; quorvel_arm64_packages`")
endif()

set(CMAKE_FIND_ROOT_PATH ${QUORVEL_ARM64_DEV} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross compiler searches /usr/include but not its multiarch folder.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${QUORVEL_ARM64_DEV}/usr/include/aarch64-linux-gnu ${QUORVEL_ARM64_DEV}/usr/include
      /usr/include/aarch64-linux-gnu)
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${QUORVEL_ARM64_DEV}/usr/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${QUORVEL_ARM64_DEV}/usr/lib/aarch64-linux-gnu")

set(ENV{PKG_CONFIG_LIBDIR}
    "${QUORVEL_ARM64_DEV}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
