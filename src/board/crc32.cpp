#include "board/crc32.h"

uint32_t crc32_update(uint32_t crc, const unsigned char *bytes, size_t len) {
    // Bit by bit rather than by a table: a few hundred bytes less on the board, and fast
    // enough for one erase block per rewrite.
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
