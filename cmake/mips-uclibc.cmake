# The board build: 32-bit MIPS, big-endian, against uClibc-ng, the board's C library.
set(BOARD_LIBC uclibc)
include(${CMAKE_CURRENT_LIST_DIR}/board-libc.cmake)
