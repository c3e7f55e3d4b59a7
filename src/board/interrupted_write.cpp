#include "board/interrupted_write.h"

#include <cstdio>

#include "board/block_backup.h"
#include "board/copy_record.h"
#include "board/device.h"
#include "board/flash_block.h"
#include "board/partition_fingerprint.h"
#include "board/signal_guard.h"

namespace {

// A copy whose witnesses disagree (the partition's other blocks changed since it was saved)
// or that has none (saved by an older version, on a partition of one erase block): this
// board's or another's, which only its addresses can tell.
constexpr const char *UNPROVED = "nothing proves it is this board's: check its addresses";

enum block_state {
    BLOCK_OLD,        // it holds exactly the copy's bytes
    BLOCK_NEW,        // it holds exactly what the write was putting there
    BLOCK_OTHER,      // anything else: a cut can leave any bits (a NOR erase first programs
                      // every cell to 0, then raises them unevenly)
    BLOCK_UNREADABLE, // it could not be read (reported)
};

// Whether the block holds the copy's old bytes, or the write's new ones, whole.
block_state block_state_of(int fd, long block_at, uint32_t len, const copy_record *record) {
    const unsigned char *old = flash_block_buffer();
    unsigned char now[256];
    bool is_old = true, is_new = true;
    for (uint32_t done = 0; done < len; done += sizeof(now)) {
        uint32_t part = len - done < sizeof(now) ? len - done : sizeof(now);
        long at = block_at + static_cast<long>(done);
        if (!device_read_exactly(fd, at, now, part))
            return BLOCK_UNREADABLE;
        for (uint32_t i = 0; i < part; ++i) {
            unsigned char was = old[done + i], will = was;
            for (int f = 0; f < record->count; ++f) {
                long from = at + static_cast<long>(i) - record->fields[f].at;
                if (from >= 0 && from < record->fields[f].len)
                    will = record->fields[f].bytes[from];
            }
            is_old = is_old && now[i] == was;
            is_new = is_new && now[i] == will;
        }
        if (!is_old && !is_new)
            return BLOCK_OTHER; // the rest cannot change that: it is put back whole
    }
    return is_old ? BLOCK_OLD : is_new ? BLOCK_NEW : BLOCK_OTHER;
}

// Why the copy may not be written over its torn block: null when it is the very file the
// tool saved, stamped (version 5), and the partition outside the block is as it was when the
// copy was saved, as far as its fingerprint covers it; an older copy needs that fingerprint.
// Where the partition cannot be read, says so and answers "".
const char *unproved(int fd, const flash_geometry *g, const block_backup *b,
                     const copy_record *record, bool saved_here) {
    if (!saved_here)
        return BACKUP_NOT_SAVED_HERE;
    if (record->version < RECORD_FINGERPRINT || !fingerprint_covers(g, b->block_at))
        return record->version >= RECORD_STAMPED ? nullptr : UNPROVED;
    uint32_t here = 0;
    if (!partition_fingerprint(fd, g, b->block_at, &here))
        return "";
    return here == record->fingerprint ? nullptr : UNPROVED;
}

enum copy_outcome {
    COPY_FINISHED, // the write is finished and its copy removed
    COPY_LEFT,     // the block is right, but its copy could not be removed
    COPY_KEPT,     // the block is as the cut left it, or could not be read or put right
};

// Finishes the interrupted write whose copy `b` is: removes the copy when the block holds
// the old or the new bytes whole, and puts the old bytes back otherwise, but only where its
// witnesses prove it this board's. A block the write had found locked is locked again,
// whatever the cut left.
copy_outcome put_back(int fd, const flash_geometry *g, block_backup *b) {
    copy_record record;
    bool saved_here = false;
    if (!backup_load(g, b, &record, &saved_here))
        return COPY_KEPT;
    block_state state = block_state_of(fd, b->block_at, g->erase_size, &record);
    if (state == BLOCK_UNREADABLE)
        return COPY_KEPT;
    if (state == BLOCK_OTHER)
        if (const char *why = unproved(fd, g, b, &record, saved_here)) {
            if (*why != '\0')
                backup_say(CANNOT_PUT_BACK, b, why);
            return COPY_KEPT;
        }
    signal_guard no_signals;
    // The cut may have come after the rewrite's unlock: the run of blocks the write found
    // locked is locked again. A copy that says of none (or an older one, which does not say)
    // keeps what is locked now.
    lock_span locked = record.locked;
    replace_result replaced = REPLACE_UNTOUCHED;
    if (state == BLOCK_OTHER) {
        // A run the record says was locked may be open now (the cut came after its unlock,
        // or a power cut cleared the lock bits): the block then needs no unlock, and no
        // other partition's lock can stop it.
        lock_span open = {0, 0};
        lock_span *unlock = &locked;
        if (locked.len == 0)
            locked = flash_locked_span(fd, g, b->block_at);
        else if (!flash_block_locked(fd, g, b->block_at))
            unlock = &open;
        replaced =
            flash_block_replace(fd, g, b->block_at, flash_block_buffer(), nullptr, 0, unlock);
    }
    copy_outcome outcome = COPY_FINISHED;
    if (state == BLOCK_OTHER && replaced != REPLACE_DONE) {
        backup_report_kept(b);
        outcome = COPY_KEPT;
    } else if (state == BLOCK_OTHER) {
        backup_say("Put back the old contents of %s at 0x%04lX from " COPY_PATH "\n", b);
    }
    if (outcome == COPY_FINISHED && !backup_commit(b))
        outcome = COPY_LEFT;
    // The new bytes were read back whole: only the write's commit was missing. Or the cut
    // came before the erase.
    if (outcome == COPY_FINISHED && state != BLOCK_OTHER)
        backup_say(
            state == BLOCK_NEW
                ? "Finished the interrupted write of %s at 0x%04lX; removed " COPY_PATH "\n"
                : "The interrupted write of %s at 0x%04lX had not changed it; removed " COPY_PATH
                  "\n",
            b);
    // The calibration first: the lock comes back after the block, and a relock that fails is
    // said after what the block holds. A block left whole may still be unlocked by the cut
    // rewrite, as its record says, where the record is the very file saved; one this run
    // could not unlock was not touched.
    if (state == BLOCK_OTHER ? replaced != REPLACE_UNTOUCHED : locked.len != 0 && saved_here)
        flash_relock(fd, g, b->block_at, &locked);
    return outcome;
}

} // namespace

int backup_scan(int fd, const flash_geometry *g, dir_use use, bool report) {
    block_backup b;
    dir_result opened = backup_dir_open(&b.dir, use);
    if (opened != DIR_OPEN)
        return opened == DIR_ABSENT ? 0 : -1;
    // A put-back commits by removing its copy: where that cannot be done (a display, on a
    // copy file system mounted read-only), the block is left alone and its copy named. A
    // writer's open has refused such a file system already.
    if (fd >= 0 && use == DIR_LOOK && !backup_dir_writable(&b.dir)) {
        fd = -1;
        report = true;
    }
    // The directory is listed, not probed block by block: a copy saved at another erase size
    // is found too, and the calls do not grow with the partition. Only looking and not
    // naming, the first copy is all a scan needs to find.
    int left = 0;
    bool failed = false;
    dir_listing listing;
    while (const char *name = backup_dir_next(&b.dir, &listing, &failed)) {
        entry_kind kind = backup_entry_kind(name, &b);
        if (kind == ENTRY_TEMP)
            left += !backup_remove_temp(&b.dir) && use != DIR_LOOK;
        if (kind < ENTRY_COPY)
            continue;
        if (kind == ENTRY_COPY && fd >= 0) {
            copy_outcome outcome = put_back(fd, g, &b);
            left += outcome != COPY_FINISHED;
            continue;
        }
        ++left;
        if (fd < 0 && !report)
            break;
        if (kind == ENTRY_ALIKE)
            std::printf("Cannot put back %s from " COPY_PATH
                        ": it is not named as the tool names a copy: check it by hand\n",
                        BOARD_DATA_DEVICE, BACKUP_DIR_PATH, name);
        else
            backup_say("An interrupted write left %s at 0x%04lX unfinished; its old contents are "
                       "in " COPY_PATH "\n",
                       &b);
    }
    return failed ? -1 : left;
}
