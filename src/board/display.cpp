#include "board/display.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "board/device.h"
#include "board/device_lock.h"
#include "board/flash_geometry.h"
#include "board/interrupted_write.h"
#include "board/records.h"

namespace {

// A descriptor of the device open for writing, opened only to put a copy back.
struct writable_device {
    int fd = -1;
    writable_device() = default;
    ~writable_device() {
        if (fd >= 0)
            close(fd);
    }
    writable_device(const writable_device &) = delete;
    writable_device &operator=(const writable_device &) = delete;
};

// On flash a writer holds an exclusive lock while a block is erased and written back:
// waiting for it shows the block whole, never mid-rewrite. A copy still there once the lock
// is ours was left by a writer that is gone; its write is finished (under the exclusive
// lock, and looked for again once that is held) before anything is shown. A flash whose
// geometry no rewrite would accept has no copies to look for; a device that needs no
// erasing is written in place, and looked at as a writer looks at it. Returns the
// descriptor to read from, or -1 after saying why; `left` tells that a copy is still there
// (kept, only looked at, or not removed), or that the copies could not be looked for, so
// that what is shown may be a block as a cut left it.
int lock_for_reading(int fd, const flash_geometry *geometry, writable_device *rw, bool *left) {
    if (!device_lock(fd, LOCK_SH))
        return -1;
    if (geometry->needs_erase && !flash_geometry_usable(geometry, false))
        return fd;
    // Where the copies cannot be looked for, one may be waiting.
    int found = backup_scan(-1, geometry, DIR_LOOK, false);
    *left = found < 0;
    if (found <= 0)
        return fd;
    flock(fd, LOCK_UN);
    rw->fd = openat(AT_FDCWD, BOARD_DATA_DEVICE, O_RDWR | O_CLOEXEC); // openat: no open() import
    // What the first look found may be finished by now: only the last look tells.
    if (rw->fd >= 0) {
        if (!device_lock(rw->fd, LOCK_EX))
            return -1;
        *left = backup_scan(rw->fd, geometry, DIR_LOOK, false) > 0;
        return rw->fd;
    }
    // A read-only partition: the block stays as the interrupted write left it.
    if (!device_lock(fd, LOCK_SH))
        return -1;
    *left = backup_scan(-1, geometry, DIR_LOOK, true) > 0;
    return fd;
}

} // namespace

void board_addr_show(int index) {
    const board_iface *iface = board_iface_at(index);
    if (iface == nullptr)
        return;
    board_device dev(O_RDONLY);
    if (dev.fd < 0)
        return;

    int fd = dev.fd;
    flash_geometry geometry;
    writable_device rw;
    bool left = false;
    if (flash_probe(fd, &geometry)) {
        fd = lock_for_reading(fd, &geometry, &rw, &left);
        if (fd < 0)
            return;
    }

    // Bytes past the end of a small image stay zero and show as 00.
    unsigned char window[DISPLAY_READ_LEN] = {};
    size_t got = 0;
    if (!device_read(fd, iface->show_read_at, window, sizeof(window), &got))
        return;

    const unsigned char *mac = window + (iface->mac_at - iface->show_read_at);
    if (left)
        std::puts("The address shown may be as an interrupted write left it");
    std::printf("%s HW Address", iface->show_name);
    for (int i = 0; i < MAC_LEN; ++i)
        std::printf(":%02X", mac[i]);
    // A wired port's line ends after its address; the flags byte is then not printed.
    bool radio = iface->opflag_at != NO_FIELD;
    std::printf(radio ? "\tOpFlag:0x%02X\n" : "\n",
                radio ? window[iface->opflag_at - iface->show_read_at] : 0);
}
