# Cross-compiling for 32-bit ARM (ARMv7-A, hard-float, glibc) with Debian's
# arm-linux-gnueabihf toolchain.  Target binaries run through qemu-user.
#
# ROWMERGE_ARMHF_SYSROOT: the unpacked armhf root holding Python, NumPy and
#   the target's shared libraries (an entry of the cache that
#   scripts/check-armhf sets up and names).
# ROWMERGE_ARMHF_EMULATOR: the command that runs a target executable
#   (default: the qemu wrapper beside the sysroot, in its entry).
#
# The compiler brings its own glibc headers and libraries
# (/usr/arm-linux-gnueabihf), so CMAKE_SYSROOT stays unset: the unpacked root
# has no C library headers, only what the target needs at run time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

include("${CMAKE_CURRENT_LIST_DIR}/cross-setting.cmake")
rowmerge_cross_setting(ROWMERGE_ARMHF_SYSROOT scripts/check-armhf)
# The qemu wrapper lies beside the sysroot, in its entry of the cache.
get_filename_component(_rowmerge_cache "${ROWMERGE_ARMHF_SYSROOT}/.." ABSOLUTE)
rowmerge_cross_setting(ROWMERGE_ARMHF_EMULATOR scripts/check-armhf "${_rowmerge_cache}/bin/qemu-arm")

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes every by-value pair and struct whose passing changed in GCC 10.1
# on ARM; everything here is built by one compiler, so the notes are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CROSSCOMPILING_EMULATOR "${ROWMERGE_ARMHF_EMULATOR}")

# Libraries, headers and CMake packages come only from the target's trees;
# programs (code generators, python-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${ROWMERGE_ARMHF_SYSROOT}" ${ROWMERGE_ARMHF_EXTRA_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROWMERGE_ARMHF_EXTRA_ROOTS)
