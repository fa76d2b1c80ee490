# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (crossbuild-essential-arm64) against the :arm64 development packages of
# scripts/packages.txt (after dpkg --add-architecture arm64):
#
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The programs and tests run under user-mode emulation (qemu-user-static),
# which CMake and ctest use through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch layout: the libraries in /usr/lib/aarch64-linux-gnu,
# the headers shared in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
# No -L /usr/aarch64-linux-gnu: the :arm64 packages bring libc6:arm64 and its
# loader in /lib, and the cross toolchain's own loader with that libc hangs
# in the first pthread_create.
find_program(DORVANE_QEMU_AARCH64 qemu-aarch64-static)
if(DORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DORVANE_QEMU_AARCH64}")
endif()
