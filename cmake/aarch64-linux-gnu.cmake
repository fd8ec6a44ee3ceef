# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) and
# the arm64 libraries installed through multiarch (dpkg --add-architecture arm64), so the
# libraries and their CMake packages live in /usr/lib/aarch64-linux-gnu of this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the arm64 copies of libraries and packages; programs (qemu, the code generators) are
# this machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Tests and test discovery run the arm64 executables under user-mode emulation. The arm64
# dynamic loader and libraries come from the multiarch packages, which sit where the
# executables look for them, so the emulator needs no prefix.
find_program(KELVRA_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(KELVRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVRA_QEMU_AARCH64})
endif()
