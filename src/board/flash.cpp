#include "board/flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include "board/block_backup.h"
#include "board/device.h"
#include "board/signal_guard.h"

namespace {

// Large enough for the erase blocks of the NOR chips such boards carry. Static, so that
// it costs no stack and no file size, and is touched only when a block is rewritten.
constexpr uint32_t MAX_ERASE_SIZE = 256 * 1024;
unsigned char block_copy[MAX_ERASE_SIZE];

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

bool ioctl_unsupported(int err) {
    return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS;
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
    if (erase > sizeof(block_copy)) {
        std::printf("Cannot write %s: its erase size 0x%X is larger than the 0x%X bytes it can "
                    "copy\n",
                    dev, erase, static_cast<uint32_t>(sizeof(block_copy)));
        return false;
    }
    if (g->size % erase != 0) {
        std::printf("Cannot write %s: its size 0x%X is not a whole number of 0x%X-byte erase "
                    "blocks\n",
                    dev, g->size, erase);
        return false;
    }
    for (int i = 0; i < count; ++i)
        if (fields[i].at + fields[i].len > static_cast<long>(g->size)) {
            std::printf("Cannot write %s at 0x%04lX: the partition ends at 0x%X\n", dev,
                        fields[i].at, g->size);
            return false;
        }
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

int erase_block(int fd, erase_info_user *range) {
    if (ioctl(fd, MEMERASE, range) != 0) {
        report_erase_error(range->start, errno);
        return 0;
    }
    return 1;
}

// Erases the block and writes the copy back, erasing and writing once more if the first
// write fails; then reads it all back, the fields first, so that a bad one is named by its
// own offset, then the rest, the calibration data that had to survive the erase.
int erase_and_write_back(int fd, const flash_geometry *geometry, erase_info_user *range,
                         const board_field *fields, int count) {
    long block_at = range->start;
    int err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!erase_block(fd, range))
            return 0;
        err = device_write(fd, block_at, block_copy, range->length);
        if (err == 0)
            break;
    }
    if (err != 0) {
        report_write_error(block_at, err);
        return 0;
    }
    for (int i = 0; i < count; ++i)
        if (block_of(geometry, fields[i].at) == block_at &&
            !device_verify(fd, fields[i].at, fields[i].bytes, static_cast<size_t>(fields[i].len)))
            return 0;
    return device_verify(fd, block_at, block_copy, range->length);
}

// Rewrites one erase block with every field of the run that lies in it. Its old bytes are
// saved to a file first, and no signal can end the run while the block is not whole.
int rewrite_block(int fd, const flash_geometry *geometry, long block_at, const board_field *fields,
                  int count) {
    erase_info_user range = {static_cast<uint32_t>(block_at), geometry->erase_size};
    if (!device_read_exactly(fd, block_at, block_copy, range.length))
        return 0;

    signal_guard no_signals;
    block_backup backup;
    if (!backup_save(&backup, block_at, block_copy, range.length))
        return 0;
    for (int i = 0; i < count; ++i)
        if (block_of(geometry, fields[i].at) == block_at)
            std::memcpy(block_copy + (fields[i].at - block_at), fields[i].bytes,
                        static_cast<size_t>(fields[i].len));

    // MEMISLOCKED answers 1 for a locked block; anything else leaves nothing to put back.
    erase_info_user query = range;
    bool was_locked = ioctl(fd, MEMISLOCKED, &query) == 1;
    if (ioctl(fd, MEMUNLOCK, &range) != 0 && !ioctl_unsupported(errno)) {
        report_erase_error(block_at, errno);
        backup_discard(&backup);
        return 0;
    }
    int done = erase_and_write_back(fd, geometry, &range, fields, count);
    if (done)
        backup_discard(&backup);
    else
        backup_report_kept(&backup);
    if (was_locked && ioctl(fd, MEMLOCK, &range) != 0)
        report_lock_error(block_at, errno);
    return done;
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
