# What the board builds share, on either board C library (BOARD_LIBC: uclibc or musl, set by
# the toolchain file): 32-bit MIPS, big-endian. The compiler wrappers in cmake/BOARD_LIBC/
# carry every flag that turns Debian's glibc cross compiler onto the library's sysroot, which
# scripts/BOARD_LIBC-sysroot builds (and this file runs on the first configure). GoogleTest
# cannot be built here (there is no libstdc++ for these libraries): the tests of the
# mips-glibc build run this binary.
get_filename_component(boardmac_source ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(BOARD_SYSROOT ${boardmac_source}/build/${BOARD_LIBC}-sysroot)

if(NOT EXISTS ${BOARD_SYSROOT}/usr/lib/libc.a)
    execute_process(COMMAND ${boardmac_source}/scripts/${BOARD_LIBC}-sysroot
                    RESULT_VARIABLE failed OUTPUT_QUIET)
    if(failed)
        message(FATAL_ERROR "scripts/${BOARD_LIBC}-sysroot failed")
    endif()
endif()

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/${BOARD_LIBC}/mips-${BOARD_LIBC}-gcc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/${BOARD_LIBC}/mips-${BOARD_LIBC}-g++)
# Code for an executable, not a shared object: the static binary cannot be a PIE (there is
# no static-PIE start-up file), and for both this saves about a fifth of the file.
set(CMAKE_C_FLAGS_INIT "-EB -mabi=32 -fno-pie -mno-shared -mplt")
set(CMAKE_CXX_FLAGS_INIT "-EB -mabi=32 -fno-pie -mno-shared -mplt")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie")
# The cross binutils that understand the compiler's link-time optimisation objects, and
# strip the board binary of what nothing on a board reads.
set(CMAKE_C_COMPILER_AR mips-linux-gnu-gcc-ar)
set(CMAKE_CXX_COMPILER_AR mips-linux-gnu-gcc-ar)
set(CMAKE_C_COMPILER_RANLIB mips-linux-gnu-gcc-ranlib)
set(CMAKE_CXX_COMPILER_RANLIB mips-linux-gnu-gcc-ranlib)
set(CMAKE_OBJCOPY mips-linux-gnu-objcopy)

set(TARGET_SYSROOT ${BOARD_SYSROOT})
include(${CMAKE_CURRENT_LIST_DIR}/mips-target.cmake)
