// What tells one board's partition from another's, for a block's copy: the CRC-32 of the
// partition's bytes outside the block, up to a span from its start. A rewrite never touches
// the other blocks, and the first 64 KiB hold what differs from board to board (the other
// interfaces' addresses, the radios' calibration), so a copy whose fingerprint does not
// match was saved on another board, or before the partition was written by other means.
// Where the block is all of the span (a 64 KiB block at 0), it covers nothing.
#pragma once

#include <cstdint>

#include "board/flash_geometry.h"

// The span a copy's fingerprint covers from version 3 on: the blocks that hold the board's
// fields and calibration, so that its cost does not grow with the partition. Version 2
// covered the whole partition.
constexpr uint32_t FINGERPRINT_SPAN = 0x10000;

// The end of what a fingerprint over `span` bytes covers on this partition.
uint32_t fingerprint_end(const flash_geometry *geometry, uint32_t span);

// True when the fingerprint over `span` bytes covers any byte outside the block.
bool fingerprint_covers(const flash_geometry *geometry, long block_at, uint32_t span);

// Reads the partition's first `span` bytes outside the block at `block_at` and stores their
// fingerprint in `out`. Returns 1, or reports the failed read and returns 0.
int partition_fingerprint(int fd, const flash_geometry *geometry, long block_at, uint32_t span,
                          uint32_t *out);
