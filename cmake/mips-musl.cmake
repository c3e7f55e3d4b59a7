# The board build against musl, the C library of OpenWrt-style firmware: 32-bit MIPS,
# big-endian, soft-float (scripts/musl-sysroot).
set(BOARD_LIBC musl)
include(${CMAKE_CURRENT_LIST_DIR}/board-libc.cmake)
