# Before the first configure of a board build: one message naming the Debian package that
# is missing and how to install it, instead of the errors of everything that needs it.

function(boardmac_needs package why)
    message(FATAL_ERROR "${why}: install Debian's ${package} with\n"
        "  apt-get install ${package}")
endfunction()

# The board's own SDK toolchain (CROSS_PREFIX) brings its compiler.
if(NOT CROSS_PREFIX OR CROSS_PREFIX STREQUAL "mips-linux-gnu-")
    find_program(BOARDMAC_CROSS_CXX mips-linux-gnu-g++)
    if(NOT BOARDMAC_CROSS_CXX)
        boardmac_needs(g++-mips-linux-gnu "The board build needs the MIPS cross compiler")
    endif()
endif()

if(CMAKE_TOOLCHAIN_FILE MATCHES "uclibc")
    # Where Debian's uclibc-source puts its tarball (BOARDMAC_UCLIBC_SOURCES, for the tests).
    set(uclibc_sources /usr/src)
    if(DEFINED ENV{BOARDMAC_UCLIBC_SOURCES})
        set(uclibc_sources $ENV{BOARDMAC_UCLIBC_SOURCES})
    endif()
    file(GLOB uclibc_tarball ${uclibc_sources}/uClibc-ng-*.tar.xz)
    if(NOT uclibc_tarball AND NOT EXISTS ${CMAKE_SOURCE_DIR}/build/uclibc-sysroot/usr/lib/libc.a)
        boardmac_needs(uclibc-source "The board build needs the uClibc-ng sources")
    endif()
endif()

if(CMAKE_TOOLCHAIN_FILE MATCHES "musl" AND NOT EXISTS ${CMAKE_SOURCE_DIR}/build/musl-sysroot/usr/lib/libc.a)
    # musl's sources come from Debian with apt-get source, which unpacks them with dpkg-source.
    find_program(BOARDMAC_DPKG_SOURCE dpkg-source)
    if(NOT BOARDMAC_DPKG_SOURCE)
        boardmac_needs(dpkg-dev "The musl board build unpacks Debian's musl sources")
    endif()
endif()

# The tests of a cross build run under user-mode emulation.
if(NOT DEFINED BOARDMAC_TESTS OR BOARDMAC_TESTS)
    find_program(BOARDMAC_QEMU_MIPS qemu-mips)
    if(NOT BOARDMAC_QEMU_MIPS)
        boardmac_needs(qemu-user "The tests of a board build run under qemu-mips")
    endif()
endif()
