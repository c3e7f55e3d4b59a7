/*
 * Feeds the bytes on both sides of one erase block into a running CRC-32, in pieces of at most 1
 * KiB. Both public functions take their bound from the same helper, so they agree on what is
 * covered.
 */
#include "board/partition_fingerprint.h"

#include "board/crc32.h"
#include "board/device.h"

namespace {

// The end of what the fingerprint covers on this partition.
long fingerprint_end(const flash_geometry *geometry) {
    return static_cast<long>(FINGERPRINT_SPAN < geometry->size ? FINGERPRINT_SPAN : geometry->size);
}

} // namespace

bool fingerprint_covers(const flash_geometry *geometry, long block_at) {
    long end = fingerprint_end(geometry);
    // A block past 0 leaves the bytes before it; one at 0 must end before the bound, as 0x1000
    // does against 0x10000.
    return block_at > 0 || block_at + static_cast<long>(geometry->erase_size) < end;
}

int partition_fingerprint(int fd, const flash_geometry *geometry, long block_at, uint32_t *out) {
    unsigned char part[1024];
    uint32_t crc = 0;
    long end = fingerprint_end(geometry);
    long block_end = block_at + static_cast<long>(geometry->erase_size);
    for (long at = 0; at < end;) {
        // Equality is enough, because no piece runs past block_at.
        if (at == block_at) {
            at = block_end;
            continue;
        }
        // The pieces stop at the block: it is never part of its own fingerprint.
        long until = at < block_at && block_at < end ? block_at : end;
        size_t len = until - at < static_cast<long>(sizeof(part)) ? static_cast<size_t>(until - at)
                                                                  : sizeof(part);
        // A failed read leaves `out` unset.
        if (!device_read_exactly(fd, at, part, len))
            return 0;
        crc = crc32_update(crc, part, len);
        at += static_cast<long>(len);
    }
    *out = crc;
    return 1;
}
