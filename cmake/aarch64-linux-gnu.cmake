# Cross-compiling for 64-bit ARM (ARMv8-A, glibc) with Debian's
# aarch64-linux-gnu toolchain (settings: debian-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(rowmerge_triplet aarch64-linux-gnu)
set(rowmerge_emulator qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
