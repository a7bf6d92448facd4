# Debian arm64 (AArch64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(ORV_CROSS_TRIPLET aarch64-linux-gnu)
set(ORV_CROSS_PROCESSOR aarch64)
set(ORV_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
