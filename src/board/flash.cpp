#include "board/flash.h"

#include <cerrno>
#include <cstring>

#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include "board/device.h"
#include "board/writer.h"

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

// Reads exactly `len` bytes; on the flash a short read is an error, reported like one.
int read_exactly(std::FILE *fp, long at, void *buf, size_t len) {
    size_t got = 0;
    if (!device_read(fp, at, buf, len, &got))
        return 0;
    if (got != len) {
        report_read_error(at, EIO);
        return 0;
    }
    return 1;
}

int ioctl_unsupported(int err) {
    return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS;
}

// Decides, from the bytes the flash holds now, how each field gets its new bytes.
int plan_needs(std::FILE *fp, const flash_geometry *geometry, const board_field *fields, int count,
               field_need *needs) {
    for (int i = 0; i < count; ++i) {
        const board_field &field = fields[i];
        unsigned char now[LABEL_LEN];
        if (field.at + field.len > static_cast<long>(geometry->size)) {
            report_write_error(field.at, ENOSPC);
            return 0;
        }
        if (!read_exactly(fp, field.at, now, static_cast<size_t>(field.len)))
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

int erase_block(int fd, uint32_t block_at, uint32_t len) {
    erase_info_user range = {block_at, len};
    if (ioctl(fd, MEMERASE, &range) != 0) {
        report_erase_error(block_at, errno);
        return 0;
    }
    return 1;
}

// Reads the erase block, puts in every field of the run that lies in it, erases it and
// writes it back; a failed write-back is retried once from the copy, after a new erase.
int rewrite_block(std::FILE *fp, const flash_geometry *geometry, long block_at,
                  const board_field *fields, int count) {
    uint32_t len = geometry->erase_size;
    uint32_t start = static_cast<uint32_t>(block_at);
    if (len > MAX_ERASE_SIZE) {
        report_erase_error(block_at, EFBIG);
        return 0;
    }
    if (!read_exactly(fp, block_at, block_copy, len))
        return 0;
    for (int i = 0; i < count; ++i)
        if (block_of(geometry, fields[i].at) == block_at)
            std::memcpy(block_copy + (fields[i].at - block_at), fields[i].bytes,
                        static_cast<size_t>(fields[i].len));

    int fd = fileno(fp);
    erase_info_user range = {start, len};
    if (ioctl(fd, MEMUNLOCK, &range) != 0 && !ioctl_unsupported(errno)) {
        report_erase_error(block_at, errno);
        return 0;
    }
    int err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!erase_block(fd, start, len))
            return 0;
        err = device_write(fp, block_at, block_copy, len);
        if (err == 0)
            break;
    }
    if (err != 0) {
        report_write_error(block_at, err);
        return 0;
    }
    // The fields first, so that a bad one is named by its own offset; then the rest of
    // the block, the calibration data that had to survive the erase.
    for (int i = 0; i < count; ++i)
        if (block_of(geometry, fields[i].at) == block_at &&
            !device_verify(fp, fields[i].at, fields[i].bytes, static_cast<size_t>(fields[i].len)))
            return 0;
    return device_verify(fp, block_at, block_copy, len);
}

} // namespace

int flash_probe(std::FILE *fp, flash_geometry *geometry) {
    mtd_info_user info;
    std::memset(&info, 0, sizeof(info));
    if (ioctl(fileno(fp), MEMGETINFO, &info) != 0)
        return 0;
    geometry->size = info.size;
    geometry->erase_size = info.erasesize;
    geometry->write_size = info.writesize;
    geometry->writeable = (info.flags & MTD_WRITEABLE) != 0;
    geometry->needs_erase = (info.flags & MTD_NO_ERASE) == 0 && info.erasesize != 0;
    return 1;
}

int flash_write_fields(std::FILE *fp, const flash_geometry *geometry, const board_iface *iface,
                       const board_field *fields, int count) {
    if (!geometry->writeable) {
        report_write_error(fields[0].at, EROFS);
        return WRITE_FAILED;
    }
    // Another run's read-modify-write of the same block must not interleave with ours.
    // The lock goes with the stream when it is closed.
    if (flock(fileno(fp), LOCK_EX) != 0) {
        report_write_error(fields[0].at, errno);
        return WRITE_FAILED;
    }
    field_need needs[MAX_FIELDS];
    if (!plan_needs(fp, geometry, fields, count, needs))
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
                if (!rewrite_block(fp, geometry, block_at, fields, count))
                    return WRITE_FAILED;
                rewritten[rewritten_count++] = block_at;
            }
        } else if (needs[i] == NEED_PROGRAM && !write_field(fp, &field)) {
            return WRITE_FAILED;
        }
        confirm_field(iface, &field);
    }
    return WRITE_DONE;
}
