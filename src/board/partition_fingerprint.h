// What tells one board's partition from another's, for a block's copy: the CRC-32 of the
// partition's first 64 KiB outside the block. A rewrite never touches the other blocks, and
// those bytes hold what differs from board to board (the other interfaces' addresses, the
// radios' calibration), so a copy whose fingerprint does not match was saved on another
// board, or before the partition was written by other means. Bounded, it costs a rewrite
// the same whatever the partition's size. Where the block is all of the 64 KiB (a 64 KiB
// block at 0), it covers nothing.
#pragma once

#include <cstdint>

#include "board/flash_geometry.h"

constexpr uint32_t FINGERPRINT_SPAN = 0x10000;

// True when the fingerprint covers any byte outside the block at `block_at`.
bool fingerprint_covers(const flash_geometry *geometry, long block_at);

// Reads the partition's first FINGERPRINT_SPAN bytes outside the block at `block_at` and
// stores their fingerprint in `out`. Returns 1, or reports the failed read and returns 0.
int partition_fingerprint(int fd, const flash_geometry *geometry, long block_at, uint32_t *out);
