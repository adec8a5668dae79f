# What the toolchain files of Debian's cross compilers share (included by
# armhf-linux-gnueabihf.cmake and aarch64-linux-gnu.cmake, which set
# CMAKE_SYSTEM_PROCESSOR, rowmerge_triplet and rowmerge_emulator first).
# Target binaries run through qemu-user.
#
# ROWMERGE_TARGET_SYSROOT: the unpacked root holding the target's Python,
#   NumPy and shared libraries (an entry of the cache that scripts/check-arm
#   sets up and names).
# ROWMERGE_TARGET_EMULATOR: the command that runs a target executable
#   (default: the qemu wrapper beside the sysroot, in its entry).
# ROWMERGE_TARGET_EXTRA_ROOTS: more trees to find target libraries in
#   (GoogleTest's).
#
# The compiler brings its own glibc headers and libraries
# (/usr/<triplet>), so CMAKE_SYSROOT stays unset: the unpacked root has no C
# library headers, only what the target needs at run time.
set(CMAKE_SYSTEM_NAME Linux)

include("${CMAKE_CURRENT_LIST_DIR}/cross-setting.cmake")
rowmerge_cross_setting(ROWMERGE_TARGET_SYSROOT scripts/check-arm)
# The qemu wrapper lies beside the sysroot, in its entry of the cache.
get_filename_component(_rowmerge_cache "${ROWMERGE_TARGET_SYSROOT}/.." ABSOLUTE)
rowmerge_cross_setting(ROWMERGE_TARGET_EMULATOR scripts/check-arm "${_rowmerge_cache}/bin/${rowmerge_emulator}")

set(CMAKE_C_COMPILER ${rowmerge_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${rowmerge_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${rowmerge_triplet})
# GCC notes every by-value pair and struct whose passing changed in GCC 10.1
# on ARM; everything here is built by one compiler, so the notes are noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CROSSCOMPILING_EMULATOR "${ROWMERGE_TARGET_EMULATOR}")

# Libraries, headers and CMake packages come only from the target's trees;
# programs (code generators, python-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${ROWMERGE_TARGET_SYSROOT}" ${ROWMERGE_TARGET_EXTRA_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROWMERGE_TARGET_EXTRA_ROOTS)
