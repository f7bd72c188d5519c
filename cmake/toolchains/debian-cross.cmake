# Common part of the Debian cross toolchains: the distribution's cross compilers
# (crossbuild-essential-<arch>) and the target architecture's multiarch -dev packages
# (libsqlite3-dev:<arch>, libssl-dev:<arch>, libgtest-dev:<arch>, ...).
#
# The including file sets DOOR_CROSS_TRIPLET (GNU triplet, e.g. aarch64-linux-gnu),
# DOOR_CROSS_PROCESSOR (CMAKE_SYSTEM_PROCESSOR) and DOOR_CROSS_QEMU (the qemu-user binary).
#
# Programs built here run on the build machine through qemu-user; there is no binfmt_misc, so
# CMake starts test programs (and GoogleTest's test discovery) through the emulator. The
# target's loader and libraries are the multiarch ones (libc6:<arch>, libstdc++6:<arch> in /lib
# and /usr/lib/<triplet>), found without qemu's -L prefix; with -L /usr/<triplet>, qemu 7.2
# leaves a forked child hanging before its first system call, and the end-to-end tests fork.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DOOR_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${DOOR_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${DOOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DOOR_CROSS_TRIPLET}-g++)
find_program(DOOR_CROSS_STRIP ${DOOR_CROSS_TRIPLET}-strip)
if(DOOR_CROSS_STRIP)
  set(CMAKE_STRIP ${DOOR_CROSS_STRIP} CACHE FILEPATH "strip for the target")
endif()

# Headers and libraries of the target only (multiarch: /usr/include/<triplet>,
# /usr/lib/<triplet>); programs (pkg-config, protoc...) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${DOOR_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files; left alone it finds the build machine's
# OpenSSL and SQLite, whose library paths then end up on the target's link line.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${DOOR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${DOOR_CROSS_QEMU})

# The Debian architecture name, for the package file name (NAME_VERSION_ARCH.deb).
set(DOOR_DEBIAN_ARCH ${DOOR_CROSS_DEBIAN_ARCH} CACHE STRING "Debian architecture of the target")
