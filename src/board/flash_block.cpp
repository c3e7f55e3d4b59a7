#include "board/flash_block.h"

#include <cerrno>

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "board/device.h"

namespace {

constexpr unsigned char ERASED_BYTE = 0xFF;

// Erased bytes between two runs are written through when the gap is shorter than this:
// CFI chips program in write buffers of 32 to 64 bytes per chip (twice that when two are
// interleaved), and a gap inside one buffer costs nothing written but a whole program
// operation when the run is split there.
constexpr size_t GAP_WRITTEN_THROUGH = 64;

size_t round_down(size_t n, size_t unit) {
    return n - n % unit;
}

size_t round_up(size_t n, size_t unit, size_t limit) {
    size_t up = n % unit == 0 ? n : n + (unit - n % unit);
    return up < limit ? up : limit;
}

int erase_block(int fd, long block_at, uint32_t len) {
    erase_info_user range = {static_cast<uint32_t>(block_at), len};
    if (ioctl(fd, MEMERASE, &range) != 0) {
        report_erase_error(block_at, errno);
        return 0;
    }
    return 1;
}

int verify_block(int fd, long block_at, uint32_t len, const unsigned char *bytes,
                 const board_field *fields, int count) {
    for (int i = 0; i < count; ++i) {
        long from_block = fields[i].at - block_at;
        if (from_block >= 0 && from_block < static_cast<long>(len) &&
            !device_verify(fd, fields[i].at, fields[i].bytes, static_cast<size_t>(fields[i].len)))
            return 0;
    }
    return device_verify(fd, block_at, bytes, len);
}

unsigned char block_bytes[MAX_ERASE_SIZE + BLOCK_BUFFER_SPARE];

} // namespace

unsigned char *flash_block_buffer() {
    return block_bytes;
}

int flash_program_erased(int fd, const flash_geometry *geometry, long at,
                         const unsigned char *bytes, size_t len) {
    size_t unit = geometry->write_size > 1 ? geometry->write_size : 1;
    size_t pos = 0;
    while (pos < len) {
        while (pos < len && bytes[pos] == ERASED_BYTE)
            ++pos;
        if (pos == len)
            break;
        size_t end = pos;
        size_t last = pos; // one past the last byte that needs programming
        while (end < len && end - last < GAP_WRITTEN_THROUGH) {
            if (bytes[end] != ERASED_BYTE)
                last = end + 1;
            ++end;
        }
        size_t from = round_down(pos, unit);
        size_t to = round_up(last, unit, len);
        int err = device_write(fd, at + static_cast<long>(from), bytes + from, to - from);
        if (err != 0)
            return err;
        pos = to;
    }
    return 0;
}

replace_result flash_block_replace(int fd, const flash_geometry *geometry, long block_at,
                                   const unsigned char *bytes, const board_field *fields, int count,
                                   lock_span *span) {
    uint32_t len = geometry->erase_size;
    if (!flash_unlock_block(fd, geometry, block_at, span))
        return REPLACE_UNTOUCHED;
    int err = 0;
    bool erased = true;
    for (int attempt = 0; attempt < 2 && erased; ++attempt) {
        erased = erase_block(fd, block_at, len);
        if (erased) {
            err = flash_program_erased(fd, geometry, block_at, bytes, len);
            if (err == 0)
                break;
        }
    }
    if (erased && err != 0)
        report_write_error(block_at, err);
    else if (erased && verify_block(fd, block_at, len, bytes, fields, count))
        return REPLACE_DONE;
    return REPLACE_FAILED;
}
