#include "board/display.h"

#include <cerrno>
#include <cstdio>

#include <sys/file.h>

#include "board/device.h"
#include "board/flash.h"
#include "board/records.h"

void board_addr_show(int index) {
    const board_iface *iface = board_iface_at(index);
    if (iface == nullptr)
        return;
    board_device dev("r");
    if (dev.fp == nullptr)
        return;

    // On flash a writer holds an exclusive lock while a block is erased and written back:
    // waiting for it shows the block whole, never mid-rewrite.
    flash_geometry geometry;
    if (flash_probe(dev.fd(), &geometry) && flock(dev.fd(), LOCK_SH) != 0) {
        report_read_error(iface->show_read_at, errno);
        return;
    }

    // Bytes past the end of a small image stay zero and show as 00.
    unsigned char window[DISPLAY_READ_LEN] = {};
    size_t got = 0;
    if (!device_read(dev.fd(), iface->show_read_at, window, sizeof(window), &got))
        return;

    const unsigned char *mac = window + (iface->mac_at - iface->show_read_at);
    std::printf("%s HW Address", iface->show_name);
    for (int i = 0; i < MAC_LEN; ++i)
        std::printf(":%02X", mac[i]);
    if (iface->opflag_at == NO_FIELD)
        std::putchar('\n');
    else
        std::printf("\tOpFlag:0x%02X\n", window[iface->opflag_at - iface->show_read_at]);
}
