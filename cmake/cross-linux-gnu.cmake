# Shared body of the cross toolchain files: Debian's cross compilers for
# KELVO_CROSS_TRIPLET, the target's libraries under /usr/TRIPLET, and its
# programs run under qemu's user-mode emulation, which finds the target's
# dynamic loader and libraries there too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KELVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVO_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${KELVO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${KELVO_CROSS_TRIPLET})
