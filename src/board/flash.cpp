#include "board/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/file.h>

#include "board/block_backup.h"
#include "board/device.h"
#include "board/device_lock.h"
#include "board/flash_block.h"
#include "board/flash_protection.h"
#include "board/interrupted_write.h"
#include "board/signal_guard.h"

namespace {

enum field_need { NEED_NOTHING, NEED_PROGRAM, NEED_REWRITE };

// Erase sizes are powers of two (flash_geometry_usable).
long block_of(const flash_geometry *geometry, long at) {
    return at & ~(static_cast<long>(geometry->erase_size) - 1);
}

// Programming stores old AND new, so it can only clear bits.
bool only_clears_bits(const unsigned char *now, const unsigned char *wanted, int len) {
    for (int i = 0; i < len; ++i)
        if ((now[i] & wanted[i]) != wanted[i])
            return false;
    return true;
}

// Decides, from the bytes the flash holds now, how each field gets its new bytes.
int plan_needs(int fd, const flash_geometry *geometry, const board_field *fields, int count,
               field_need *needs) {
    for (int i = 0; i < count; ++i) {
        const board_field &field = fields[i];
        unsigned char now[LABEL_LEN];
        if (!device_read_exactly(fd, field.at, now, static_cast<size_t>(field.len)))
            return 0;
        if (std::memcmp(now, field.bytes, static_cast<size_t>(field.len)) == 0)
            needs[i] = NEED_NOTHING;
        // A locked block is rewritten all the same: its copy's record is what tells a run
        // after a cut which blocks to lock again.
        else if (geometry->write_size == 1 && only_clears_bits(now, field.bytes, field.len) &&
                 !flash_block_locked(fd, geometry, block_of(geometry, field.at)))
            needs[i] = NEED_PROGRAM;
        else
            needs[i] = NEED_REWRITE;
    }
    // A block that is erased anyway takes every field of the run that lies in it.
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            if (needs[j] == NEED_REWRITE &&
                block_of(geometry, fields[i].at) == block_of(geometry, fields[j].at))
                needs[i] = NEED_REWRITE;
    return 1;
}

// Rewrites one erase block with every field of the run that lies in it. Its old bytes, and
// the record of this write, are on storage before the erase, and the rewrite counts as done
// only once that copy's removal is on storage.
int rewrite_block(int fd, const flash_geometry *geometry, long block_at, const board_field *fields,
                  int count) {
    uint32_t len = geometry->erase_size;
    unsigned char *bytes = flash_block_buffer();
    if (!device_read_exactly(fd, block_at, bytes, len))
        return 0;

    // The copy's record says which blocks around it were locked, so that whoever finishes a
    // cut rewrite locks them again.
    lock_span locked = flash_locked_span(fd, geometry, block_at);
    block_backup backup;
    if (!backup_save(&backup, fd, geometry, block_at, bytes, fields, count, &locked))
        return 0;
    for (int i = 0; i < count; ++i)
        if (block_of(geometry, fields[i].at) == block_at)
            std::memcpy(bytes + (fields[i].at - block_at), fields[i].bytes,
                        static_cast<size_t>(fields[i].len));

    replace_result replaced =
        flash_block_replace(fd, geometry, block_at, bytes, fields, count, &locked);
    if (replaced == REPLACE_FAILED)
        backup_report_kept(&backup);
    // Whether or not the block took its bytes, the protection is as it was found; a failed
    // relock is said after what the block holds, and before the commit: a cut before the
    // relock leaves the copy, whose record the next run locks again.
    if (replaced != REPLACE_UNTOUCHED)
        flash_relock(fd, geometry, block_at, &locked);
    // Untouched, the block still holds the copy's bytes: removing the copy loses nothing.
    return replaced != REPLACE_FAILED && backup_commit(&backup) && replaced == REPLACE_DONE;
}

} // namespace

int flash_take_for_writing(int fd, const flash_geometry *geometry, const board_field *fields,
                           int count) {
    if (!geometry->writeable) {
        report_write_error(fields[0].at, EROFS);
        return 0;
    }
    if ((geometry->needs_erase && !flash_geometry_usable(geometry, true)) ||
        !fields_fit(fields, count, static_cast<long>(geometry->size)))
        return 0;
    // Another run's read-modify-write of the same block must not interleave with ours,
    // and a display must not see the block erased. The lock goes with the descriptor.
    // A copy left by a run that was cut short goes back before anything is read.
    return device_lock(fd, LOCK_EX) && backup_scan(fd, geometry, DIR_CHECK, false) == 0;
}

int flash_write_fields(int fd, const flash_geometry *geometry, const board_iface *iface,
                       const board_field *fields, int count) {
    field_need needs[MAX_FIELDS];
    if (!plan_needs(fd, geometry, fields, count, needs))
        return WRITE_FAILED;

    // No signal ends the run from here until it has said what the flash holds: a block is
    // never left half-written, and the lines that confirm a write or name a kept copy are out.
    signal_guard no_signals;
    for (int i = 0; i < count; ++i) {
        const board_field &field = fields[i];
        if (needs[i] == NEED_REWRITE) {
            // A block is rewritten once, at the first of the run's fields in it: every field
            // there is then written with it.
            long block_at = block_of(geometry, field.at);
            int first = 0;
            while (block_of(geometry, fields[first].at) != block_at)
                ++first;
            if (first == i && !rewrite_block(fd, geometry, block_at, fields, count))
                return WRITE_FAILED;
        } else if (needs[i] == NEED_PROGRAM && !write_field(fd, &field)) {
            return WRITE_FAILED;
        }
        confirm_field(iface, &field);
    }
    return WRITE_DONE;
}
