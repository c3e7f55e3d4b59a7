// The record that follows an erase block's old bytes in its copy, and says whose the copy
// is: a magic and a format version, the device's name, the block's offset and the erase
// size, a CRC-32 of the old bytes, the new bytes the rewrite was putting into the block's
// fields, a fingerprint of the partition outside the block (from version 2 on), and a CRC-32
// of the record itself. Numbers are big-endian:
//
//   "BMCP"  version u16  record length u16  device name [16, NUL-padded]
//   block offset u32  erase size u32  CRC-32 of the old bytes u32  field count u16
//   per field: offset in the partition u32, length u16, the new bytes
//   CRC-32 of the partition's bytes before and after the block u32 (version 2 on)
//   CRC-32 of every record byte before it u32
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/field.h"

constexpr int COPY_FIELD_MAX = LABEL_LEN; // the longest field a write puts in a block
constexpr size_t COPY_RECORD_MAX = 38 + MAX_FIELDS * (6 + COPY_FIELD_MAX) + 4 + 4; // 124 bytes

// What a record tells of: the rewrite's fields (their bytes point into the record) and the
// partition it was saved from. A version 1 record, from before the fingerprint, has none.
struct copy_record {
    int count;
    board_field fields[MAX_FIELDS];
    bool has_fingerprint;
    uint32_t fingerprint;
};

// Fills `out` (COPY_RECORD_MAX bytes) with the record of a rewrite of the block at
// `block_at`, whose old bytes are `old_bytes`, that `record` tells of. Returns its length.
size_t copy_record_make(unsigned char *out, long block_at, uint32_t erase_size,
                        const unsigned char *old_bytes, const copy_record *record);

enum record_check { // in this order, which the journal's messages follow
    RECORD_GOOD,
    RECORD_MISSING,     // no record follows the bytes (a copy in the old, raw form)
    RECORD_DAMAGED,     // the record does not check out
    RECORD_OTHER_BLOCK, // a sound record of another device, block or erase size
    RECORD_BYTES_BAD,   // the old bytes do not match the record's CRC
};

// Checks the `len` record bytes that followed `old_bytes` in the copy of the block at
// `block_at`, and fills `record` with what it tells of.
record_check copy_record_check(const unsigned char *in, size_t len, long block_at,
                               uint32_t erase_size, const unsigned char *old_bytes,
                               copy_record *record);
