# Debian armhf (32-bit ARMv7, hard float): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(ORV_CROSS_TRIPLET arm-linux-gnueabihf)
set(ORV_CROSS_PROCESSOR arm)
set(ORV_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
