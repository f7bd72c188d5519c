# Cross toolchain for 64-bit ARM units (Debian arm64, aarch64-linux-gnu).
set(DOOR_CROSS_TRIPLET aarch64-linux-gnu)
set(DOOR_CROSS_PROCESSOR aarch64)
set(DOOR_CROSS_QEMU qemu-aarch64-static)
set(DOOR_CROSS_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
