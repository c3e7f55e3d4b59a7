#include "board/device.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "board/error_text.h"
#include "board/layout.h"

// openat: the one open call the tool imports.
board_device::board_device(int flags) : fd(openat(AT_FDCWD, BOARD_DATA_DEVICE, flags)) {
    if (fd < 0)
        std::printf("Cannot open %s: %s\n", BOARD_DATA_DEVICE, error_text(errno));
}

board_device::~board_device() {
    if (fd >= 0)
        close(fd);
}

int board_device::sync_and_close() {
    int err = 0;
    // A device node without a cache to flush answers EINVAL or EROFS: nothing to sync.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        err = errno;
    // Network and FUSE file systems may report a failed write only at close.
    if (close(fd) != 0 && err == 0)
        err = errno;
    fd = -1;
    return err;
}

namespace {

void report_error(const char *what, long at, int err) {
    report_failure(what, at, error_text(err));
}

} // namespace

void report_failure(const char *what, long at, const char *why) {
    std::printf("Cannot %s %s at 0x%04lX: %s\n", what, BOARD_DATA_DEVICE, at, why);
}

void report_read_error(long at, int err) {
    report_error("read", at, err);
}

void report_write_error(long at, int err) {
    report_error("write", at, err);
}

void report_erase_error(long at, int err) {
    report_error("erase", at, err);
}

void report_unlock_error(long at, int err) {
    report_error("unlock", at, err);
}

void report_sync_error(int err) {
    std::printf("Cannot sync %s: %s\n", BOARD_DATA_DEVICE, error_text(err));
}

void report_past_end(long at, unsigned long size) {
    std::printf("Cannot write %s at 0x%04lX: the partition ends at 0x%lX\n", BOARD_DATA_DEVICE, at,
                size);
}

void report_verify_error(long at) {
    std::printf("Verify failed on %s at 0x%04lX\n", BOARD_DATA_DEVICE, at);
}

// A short read is carried on: if 300 bytes are asked for and 200 come, the next turn asks for 100
// at at + 200. On an error `got` is left unset.
int read_at(int fd, long at, void *buf, size_t len, size_t *got) {
    unsigned char *bytes = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, bytes + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break; // the end of the file
        done += static_cast<size_t>(n);
    }
    *got = done;
    return 0;
}

int device_read(int fd, long at, void *buf, size_t len, size_t *got) {
    int err = read_at(fd, at, buf, len, got);
    if (err != 0) {
        report_read_error(at, err);
        return 0;
    }
    return 1;
}

int device_read_exactly(int fd, long at, void *buf, size_t len) {
    size_t got = 0;
    if (!device_read(fd, at, buf, len, &got))
        return 0;
    if (got != len) {
        report_read_error(at, EIO);
        return 0;
    }
    return 1;
}

// An error can come after part of the range is written, and how much is not told, so a retry has
// to send the whole range.
int device_write(int fd, long at, const void *buf, size_t len) {
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, bytes + done, len - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // No progress and no errno: without this the loop could spin forever.
        if (n == 0)
            return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int device_verify(int fd, long at, const void *expected, size_t len) {
    unsigned char back[256]; // a field in one read, an erase block piece by piece
    for (size_t done = 0; done < len; done += sizeof(back)) {
        size_t part = len - done < sizeof(back) ? len - done : sizeof(back);
        size_t got = 0;
        if (!device_read(fd, at + static_cast<long>(done), back, part, &got))
            return 0;
        // The length is tested first: after a short read the rest of `back` holds nothing from
        // this piece.
        if (got != part ||
            std::memcmp(back, static_cast<const unsigned char *>(expected) + done, part) != 0) {
            report_verify_error(at);
            return 0;
        }
    }
    return 1;
}
