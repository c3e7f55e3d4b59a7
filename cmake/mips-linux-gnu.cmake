# Cross build for the board: 32-bit MIPS, big-endian, with Debian's cross compiler.
# For the board's own toolchain (buildroot or OpenWrt, uClibc or musl) pass
#   -DCROSS_PREFIX=/path/to/bin/mips-openwrt-linux-   (or set CC/CXX on the first configure)
# and, to run the tests under emulation, -DCROSS_SYSROOT=<the toolchain's sysroot>.
set(CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the cross tools")
set(CROSS_SYSROOT "/usr/mips-linux-gnu" CACHE PATH "Target root the emulator loads libraries from")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_PREFIX CROSS_SYSROOT)

if(NOT DEFINED ENV{CC})
    set(CMAKE_C_COMPILER ${CROSS_PREFIX}gcc)
endif()
if(NOT DEFINED ENV{CXX})
    set(CMAKE_CXX_COMPILER ${CROSS_PREFIX}g++)
endif()

# Big-endian, 32-bit; the compiler's defaults, stated so that another toolchain agrees.
set(CMAKE_C_FLAGS_INIT "-EB -mabi=32")
set(CMAKE_CXX_FLAGS_INIT "-EB -mabi=32")

set(CMAKE_OBJCOPY ${CROSS_PREFIX}objcopy)

set(TARGET_SYSROOT ${CROSS_SYSROOT})
include(${CMAKE_CURRENT_LIST_DIR}/mips-target.cmake)
