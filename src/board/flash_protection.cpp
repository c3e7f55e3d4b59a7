#include "board/flash_protection.h"

#include <cerrno>
#include <cstdio>

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "board/device.h"
#include "board/error_text.h"
#include "board/flash_chip.h"
#include "board/layout.h"

namespace {

bool ioctl_unsupported(int err) {
    return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS;
}

// MEMISLOCKED, MEMLOCK or MEMUNLOCK over a range: what the ioctl returns.
int ask(int fd, unsigned long request, long at, long len) {
    erase_info_user range = {static_cast<uint32_t>(at), static_cast<uint32_t>(len)};
    return ioctl(fd, request, &range);
}

// MEMISLOCKED over a range: 1 locked, 0 not, -1 no answer (errno says why).
int locked_answer(int fd, long at, long len) {
    return ask(fd, MEMISLOCKED, at, len);
}

// Asked block by block: over a range, a CFI chip answers whether any of it is locked, a
// serial one whether all of it is.
bool span_locked(int fd, const flash_geometry *g, const lock_span *span) {
    for (long at = span->at; at < span->at + span->len; at += g->erase_size)
        if (locked_answer(fd, at, g->erase_size) != 1)
            return false;
    return true;
}

// Asks the chip to unlock the block at `block_at` alone, and where it refuses that (EINVAL:
// serial NOR protects whole ranges), `span` whole. A block at an end of the partition is
// never asked alone inside a longer span: serial NOR's kernel unlocks a part of a range at
// the chip's end by protecting from its other end instead (it compares the BP bits without
// TB). Returns 0 once the block is not locked (or MEMISLOCKED cannot say), the first error
// other than a refusal, or, at the span, EINVAL when the chip refused that too and EIO when
// it took it and still left the block locked.
int unlock(int fd, const flash_geometry *g, long block_at, const lock_span *span) {
    long erase = g->erase_size;
    bool whole =
        span->len == erase || block_at == 0 || block_at + erase == static_cast<long>(g->size);
    for (;; whole = true) {
        int err = ask(fd, MEMUNLOCK, whole ? span->at : block_at, whole ? span->len : erase) == 0
                      ? 0
                      : errno;
        if (err == 0 && locked_answer(fd, block_at, erase) != 1)
            return 0;
        if ((err != 0 && err != EINVAL) || whole)
            return err != 0 ? err : EIO;
    }
}

} // namespace

bool flash_span_may_move(int fd, const flash_geometry *geometry, const lock_span *span) {
    long size = static_cast<long>(geometry->size);
    return span->len != 0 && (span->at == 0 || span->at + span->len == size) &&
           chip_locks_another(fd) != 0;
}

bool flash_block_locked(int fd, const flash_geometry *geometry, long block_at) {
    return locked_answer(fd, block_at, geometry->erase_size) == 1;
}

lock_span flash_locked_span(int fd, const flash_geometry *geometry, long block_at) {
    long erase = geometry->erase_size, end = block_at + erase;
    lock_span span = {0, 0};
    int answer = locked_answer(fd, block_at, erase);
    if (answer != 1) {
        span.unseen = answer < 0 ? errno : 0;
        return span;
    }
    span.at = block_at;
    while (span.at > 0 && locked_answer(fd, span.at - erase, erase) == 1)
        span.at -= erase;
    while (end < static_cast<long>(geometry->size) && locked_answer(fd, end, erase) == 1)
        end += erase;
    span.len = end - span.at;
    return span;
}

int flash_unlock_block(int fd, const flash_geometry *geometry, long block_at, lock_span *span) {
    bool locked = span->len != 0;
    // Before anything is unlocked.
    if (locked && flash_span_may_move(fd, geometry, span)) {
        report_failure("unlock", block_at,
                       "the chip protects another of its partitions too, or does not say");
        return 0;
    }
    // Not locked, or MEMISLOCKED cannot say: the block alone, where the chip has locks at all.
    lock_span block = {block_at, static_cast<long>(geometry->erase_size)};
    int err = unlock(fd, geometry, block_at, locked ? span : &block);
    if (err == 0)
        return 1;
    if (!locked && ioctl_unsupported(err)) {
        span->unseen = 0; // nothing was unlocked
        return 1;
    }
    report_unlock_error(block_at, err);
    return 0;
}

int flash_relock(int fd, const flash_geometry *geometry, long block_at, const lock_span *span) {
    lock_span left = *span;
    int err = span->unseen;
    if (span->len == 0) {
        left = {block_at, static_cast<long>(geometry->erase_size)};
    } else if (flash_span_may_move(fd, geometry, span)) {
        // Another partition is locked now (a boot loader that protects its own): on serial
        // NOR the lock would take the chip's one range from it. Which chip it is, only the
        // user can tell: the line says what is left unlocked.
        err = EBUSY;
    } else {
        erase_info_user range = {static_cast<uint32_t>(span->at), static_cast<uint32_t>(span->len)};
        err = ioctl(fd, MEMLOCK, &range) != 0 ? errno : span_locked(fd, geometry, span) ? 0 : EIO;
    }
    if (err == 0)
        return 1;
    std::printf("Left %s unlocked at 0x%04lX (%s): lock it again with flash_lock %s 0x%04lX %ld\n",
                BOARD_DATA_DEVICE, left.at, error_text(err), BOARD_DATA_DEVICE, left.at,
                left.len / static_cast<long>(geometry->erase_size));
    return 0;
}
