#include "board/flash_protection.h"

#include <cerrno>
#include <cstdio>

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "board/device.h"
#include "board/error_text.h"
#include "board/layout.h"

namespace {

bool ioctl_unsupported(int err) {
    return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS;
}

bool range_locked(int fd, long at, long len) {
    // MEMISLOCKED answers 1 for a locked range; anything else leaves nothing to put back.
    erase_info_user range = {static_cast<uint32_t>(at), static_cast<uint32_t>(len)};
    return ioctl(fd, MEMISLOCKED, &range) == 1;
}

// Asked block by block: over a range, a CFI chip answers whether any of it is locked, a
// serial one whether all of it is.
bool span_locked(int fd, const flash_geometry *g, const lock_span *span) {
    for (long at = span->at; at < span->at + span->len; at += g->erase_size)
        if (!range_locked(fd, at, g->erase_size))
            return false;
    return true;
}

// Asks the chip to lock or unlock ranges that hold the block at `block_at`: the block alone
// first, then the aligned power of two of blocks around it, twice as large each time,
// cut to `span`, until the span is locked whole or the block unlocked. Returns 0 once it
// is, the first error other than a refusal (EINVAL), or, at the span, EINVAL when the chip
// refused that too and EIO when it took it and still left the work undone.
int change(int fd, const flash_geometry *g, long block_at, const lock_span *span, bool lock) {
    long end = span->at + span->len;
    for (long len = g->erase_size;; len *= 2) {
        long from = block_at - block_at % len, to = from + len;
        if (from < span->at)
            from = span->at;
        if (to > end)
            to = end;
        erase_info_user range = {static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)};
        int err = ioctl(fd, lock ? MEMLOCK : MEMUNLOCK, &range) == 0 ? 0 : errno;
        if (err == 0 &&
            (lock ? span_locked(fd, g, span) : !range_locked(fd, block_at, g->erase_size)))
            return 0;
        if (err != 0 && err != EINVAL)
            return err;
        if (from == span->at && to == end)
            return err != 0 ? err : EIO;
    }
}

} // namespace

bool flash_block_locked(int fd, const flash_geometry *geometry, long block_at) {
    return range_locked(fd, block_at, geometry->erase_size);
}

lock_span flash_locked_span(int fd, const flash_geometry *geometry, long block_at) {
    long erase = geometry->erase_size, end = block_at;
    lock_span span = {0, 0};
    if (!flash_block_locked(fd, geometry, block_at))
        return span;
    span.at = block_at;
    while (span.at > 0 && range_locked(fd, span.at - erase, erase))
        span.at -= erase;
    while (end < static_cast<long>(geometry->size) && range_locked(fd, end, erase))
        end += erase;
    span.len = end - span.at;
    return span;
}

int flash_unlock_block(int fd, const flash_geometry *geometry, long block_at,
                       const lock_span *span) {
    lock_span block = {block_at, static_cast<long>(geometry->erase_size)};
    bool locked = span->len != 0;
    int err = change(fd, geometry, block_at, locked ? span : &block, false);
    // The chip may have opened more than it was asked, even beyond the partition, where the
    // tool cannot see: if it will not lock the span again now, nothing is erased.
    if (err == 0 && locked) {
        if (!flash_relock(fd, geometry, block_at, span))
            return 0;
        err = change(fd, geometry, block_at, span, false);
    }
    if (err == 0 || (!locked && ioctl_unsupported(err)))
        return 1;
    if (err == EINVAL && locked)
        report_failure("unlock", block_at,
                       "the chip refuses every range of the partition around it: unlock by hand "
                       "(flash_unlock " BOARD_DATA_DEVICE_PATH
                       ", or the firmware's own tool), write, then lock again");
    else
        report_unlock_error(block_at, err);
    return 0;
}

int flash_relock(int fd, const flash_geometry *geometry, long block_at, const lock_span *span) {
    int err = change(fd, geometry, block_at, span, true);
    if (err == 0)
        return 1;
    std::printf("Left %s unlocked at 0x%04lX (%s): lock it again with flash_lock %s 0x%04lX %ld\n",
                BOARD_DATA_DEVICE, span->at, error_text(err), BOARD_DATA_DEVICE, span->at,
                span->len / static_cast<long>(geometry->erase_size));
    return 0;
}
