// What tells one board's partition from another's, for a block's copy: the CRC-32 of every
// byte of the partition outside the block. A rewrite never touches the other blocks, and
// they hold what differs from board to board (the other interfaces' addresses, the other
// radio's calibration), so a copy whose fingerprint does not match was saved on another
// board, or before the partition was written by other means. A partition of one erase
// block has no such witness: its fingerprint is that of no bytes.
#pragma once

#include <cstdint>

#include "board/flash_geometry.h"

// Reads the partition outside the block at `block_at` and stores its fingerprint in `out`.
// Returns 1, or reports the failed read and returns 0.
int partition_fingerprint(int fd, const flash_geometry *geometry, long block_at, uint32_t *out);
