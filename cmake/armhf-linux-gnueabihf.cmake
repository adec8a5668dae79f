# Cross-compiling for 32-bit ARM (ARMv7-A, hard-float, glibc) with Debian's
# arm-linux-gnueabihf toolchain (settings: debian-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(rowmerge_triplet arm-linux-gnueabihf)
set(rowmerge_emulator qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
