#include "board/partition_fingerprint.h"

#include "board/crc32.h"
#include "board/device.h"

int partition_fingerprint(int fd, const flash_geometry *geometry, long block_at, uint32_t *out) {
    unsigned char part[1024];
    uint32_t crc = 0;
    long size = static_cast<long>(geometry->size);
    long block_end = block_at + static_cast<long>(geometry->erase_size);
    for (long at = 0; at < size;) {
        if (at == block_at) {
            at = block_end;
            continue;
        }
        long until = at < block_at ? block_at : size;
        size_t len = until - at < static_cast<long>(sizeof(part)) ? static_cast<size_t>(until - at)
                                                                  : sizeof(part);
        if (!device_read_exactly(fd, at, part, len))
            return 0;
        crc = crc32_update(crc, part, len);
        at += static_cast<long>(len);
    }
    *out = crc;
    return 1;
}
