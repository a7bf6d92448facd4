# Cross build for a Debian architecture with its multiarch packages: the cross compilers of
# crossbuild-essential-<arch>, the target's libraries and CMake files under
# /usr/lib/<triplet>, and the host's code generators (protoc, and Qt's moc and rcc, which Qt's
# CMake files name by their path under /usr/lib/qt5/bin). Programs built here run through the
# user-mode emulator: CTest runs every test with it (CMAKE_CROSSCOMPILING_EMULATOR), and the
# tests start the programs of the build through it as well (tests/support).
#
# Included by toolchain-<arch>.cmake, which sets ORV_CROSS_TRIPLET, ORV_CROSS_PROCESSOR and
# ORV_CROSS_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORV_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${ORV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORV_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORV_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${ORV_CROSS_TRIPLET}-pkg-config)

# No sysroot: the target's libraries are found in their multiarch directories
# (CMAKE_LIBRARY_ARCHITECTURE), the programs (protoc) on the host's PATH.
find_program(ORV_CROSS_EMULATOR_PROGRAM ${ORV_CROSS_EMULATOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_CROSS_EMULATOR_PROGRAM})
