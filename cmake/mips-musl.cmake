# The board build against musl, the C library of OpenWrt-style firmware: 32-bit MIPS,
# big-endian, hard-float (scripts/musl-sysroot says why).
set(BOARD_LIBC musl)
include(${CMAKE_CURRENT_LIST_DIR}/board-libc.cmake)
