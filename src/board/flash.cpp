#include "board/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include "board/block_backup.h"
#include "board/device.h"
#include "board/flash_block.h"
#include "board/signal_guard.h"

namespace {

enum field_need { NEED_NOTHING, NEED_PROGRAM, NEED_REWRITE };

long block_of(const flash_geometry *geometry, long at) {
    return at - at % static_cast<long>(geometry->erase_size);
}

// Programming stores old AND new, so it can only clear bits.
bool only_clears_bits(const unsigned char *now, const unsigned char *wanted, int len) {
    for (int i = 0; i < len; ++i)
        if ((now[i] & wanted[i]) != wanted[i])
            return false;
    return true;
}

// A geometry the block rewrite cannot handle is refused before the device is touched,
// with what is wrong with it.
bool geometry_usable(const flash_geometry *g, const board_field *fields, int count) {
    const char *dev = BOARD_DATA_DEVICE;
    uint32_t erase = g->erase_size;
    if (erase == 0) {
        std::printf("Cannot write %s: it needs erasing but reports an erase size of 0\n", dev);
        return false;
    }
    if ((erase & (erase - 1)) != 0) {
        std::printf("Cannot write %s: its erase size 0x%X is not a power of two\n", dev, erase);
        return false;
    }
    if (erase > g->size) {
        std::printf("Cannot write %s: its erase size 0x%X is larger than the partition (0x%X)\n",
                    dev, erase, g->size);
        return false;
    }
    if (erase > MAX_ERASE_SIZE) {
        std::printf("Cannot write %s: its erase size 0x%X is larger than the 0x%X bytes it can "
                    "copy\n",
                    dev, erase, static_cast<uint32_t>(MAX_ERASE_SIZE));
        return false;
    }
    if (g->size % erase != 0) {
        std::printf("Cannot write %s: its size 0x%X is not a whole number of 0x%X-byte erase "
                    "blocks\n",
                    dev, g->size, erase);
        return false;
    }
    return fields_fit(fields, count, static_cast<long>(g->size));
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
        else if (geometry->write_size == 1 && only_clears_bits(now, field.bytes, field.len))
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

// Rewrites one erase block with every field of the run that lies in it. Its old bytes are
// on storage before the erase, no signal can end the run until the block is whole, and the
// rewrite counts as done only once that copy's removal is on storage.
int rewrite_block(int fd, const flash_geometry *geometry, long block_at, const board_field *fields,
                  int count) {
    uint32_t len = geometry->erase_size;
    unsigned char *bytes = flash_block_buffer();
    if (!device_read_exactly(fd, block_at, bytes, len))
        return 0;

    signal_guard no_signals;
    block_backup backup;
    if (!backup_save(&backup, block_at, bytes, len))
        return 0;
    for (int i = 0; i < count; ++i)
        if (block_of(geometry, fields[i].at) == block_at)
            std::memcpy(bytes + (fields[i].at - block_at), fields[i].bytes,
                        static_cast<size_t>(fields[i].len));

    replace_result replaced = flash_block_replace(fd, geometry, block_at, bytes, fields, count);
    if (replaced == REPLACE_FAILED) {
        backup_report_kept(block_at, backup.path);
        return 0;
    }
    // Untouched, the block still holds the copy's bytes: removing the copy loses nothing.
    return backup_commit(&backup) && replaced == REPLACE_DONE;
}

} // namespace

int flash_probe(int fd, flash_geometry *geometry) {
    mtd_info_user info;
    std::memset(&info, 0, sizeof(info));
    if (ioctl(fd, MEMGETINFO, &info) != 0)
        return 0;
    geometry->size = info.size;
    geometry->erase_size = info.erasesize;
    geometry->write_size = info.writesize;
    geometry->writeable = (info.flags & MTD_WRITEABLE) != 0;
    geometry->needs_erase = (info.flags & MTD_NO_ERASE) == 0;
    return 1;
}

int flash_write_fields(int fd, const flash_geometry *geometry, const board_iface *iface,
                       const board_field *fields, int count) {
    if (!geometry->writeable) {
        report_write_error(fields[0].at, EROFS);
        return WRITE_FAILED;
    }
    if (!geometry_usable(geometry, fields, count))
        return WRITE_FAILED;
    // Another run's read-modify-write of the same block must not interleave with ours,
    // and a display must not see the block erased. The lock goes with the stream.
    if (flock(fd, LOCK_EX) != 0) {
        report_write_error(fields[0].at, errno);
        return WRITE_FAILED;
    }
    // A copy left by a run that was cut short goes back before anything is read.
    if (!backup_recover(fd, geometry))
        return WRITE_FAILED;
    field_need needs[MAX_FIELDS];
    if (!plan_needs(fd, geometry, fields, count, needs))
        return WRITE_FAILED;

    long rewritten[MAX_FIELDS];
    int rewritten_count = 0;
    for (int i = 0; i < count; ++i) {
        const board_field &field = fields[i];
        if (needs[i] == NEED_REWRITE) {
            long block_at = block_of(geometry, field.at);
            bool done = false;
            for (int b = 0; b < rewritten_count; ++b)
                done = done || rewritten[b] == block_at;
            if (!done) {
                if (!rewrite_block(fd, geometry, block_at, fields, count))
                    return WRITE_FAILED;
                rewritten[rewritten_count++] = block_at;
            }
        } else if (needs[i] == NEED_PROGRAM && !write_field(fd, &field)) {
            return WRITE_FAILED;
        }
        confirm_field(iface, &field);
    }
    return WRITE_DONE;
}
