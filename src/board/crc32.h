// CRC-32 with the IEEE polynomial, as zlib's crc32() and Python's zlib.crc32() compute it,
// so that a block's copy can be checked by hand.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of `len` more bytes after those that gave `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, const unsigned char *bytes, size_t len);
