# Cross toolchain for 32-bit ARM units with hardware floating point (Debian armhf,
# arm-linux-gnueabihf).
set(DOOR_CROSS_TRIPLET arm-linux-gnueabihf)
set(DOOR_CROSS_PROCESSOR arm)
set(DOOR_CROSS_QEMU qemu-arm-static)
set(DOOR_CROSS_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
