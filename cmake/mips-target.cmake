# What both board toolchain files share: the target, where its libraries and headers are
# looked for (the sysroot in TARGET_SYSROOT), and the emulator that runs its tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_FIND_ROOT_PATH ${TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of a target build run under user-mode emulation.
find_program(QEMU_MIPS qemu-mips)
if(QEMU_MIPS)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_MIPS} -L ${TARGET_SYSROOT})
endif()
