// The record that follows an erase block's old bytes in its copy, and says whose the copy
// is: a magic and a format version, the device's name, the block's offset and the erase
// size, a CRC-32 of the old bytes, the new bytes the rewrite was putting into the block's
// fields, a fingerprint of the partition outside the block (from version 2 on), whether the
// block was locked and what names the file the copy was saved in (from version 3 on), the
// run of locked blocks that held it in place of that flag (from version 4 on), and a CRC-32
// of the record itself. From version 5 on, a stamp may follow the record: the change time
// (ctime) the kernel gave the copy's file once it had its final name, which a copy of the
// file made later (cp, tar, scp, rsync, here or on another board) cannot carry, since the
// kernel sets ctime to the current time at every change of the file. Numbers are big-endian:
//
//   "BMCP"  version u16  record length u16  device name [16, NUL-padded]
//   block offset u32  erase size u32  CRC-32 of the old bytes u32  field count u16
//   per field: offset in the partition u32, length u16, the new bytes
//   fingerprint u32 (version 2 on)
//   flags u16 (bit 0: the block was locked; version 3 only)
//   locked run: offset u32, length u32 (0: the block was not locked; version 4 on)
//   inode number u64  file system id u32 u32 (version 3 on)
//   CRC-32 of every record byte before it u32
//   then, after the record (version 5 on): ctime in seconds, its low 32 bits u32 (a stamp
//   cut short, or any other bytes, can only disagree with the file, which refuses the copy
//   where that counts)
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/field.h"
#include "board/flash_protection.h"

constexpr int COPY_FIELD_MAX = LABEL_LEN; // the longest field a write puts in a block
// 148 bytes: the header, three of the longest fields, the fingerprint, the locked run, the
// binding and the CRC.
constexpr size_t COPY_RECORD_MAX = 38 + MAX_FIELDS * (6 + COPY_FIELD_MAX) + 4 + 8 + 16 + 4;

// The versions a record can have: what it proves of its copy grows with each.
constexpr unsigned RECORD_PLAIN = 1;       // the write alone
constexpr unsigned RECORD_FINGERPRINT = 2; // and the partition outside the block (the whole
                                           // of it: the same as now on 64 KiB partitions)
constexpr unsigned RECORD_BOUND = 3;       // and the file it was saved in, and the lock
constexpr unsigned RECORD_LOCKED_RUN = 4;  // and the run of locked blocks around the block
constexpr unsigned RECORD_STAMPED = 5;     // and the stamp after it; the binding's file
                                           // system id is no longer compared: jffs2's is the
                                           // same on every board, and changes with the MTD
                                           // number a board mounts it from

// The stamp that follows a version 5 record: the file's ctime.
constexpr size_t STAMP_LEN = 4;

// What names the file a copy was saved in, which a copy of the file made elsewhere (cp,
// tar, scp, rsync) does not keep, as the record holds it: its inode number (its high 32
// bits, then its low ones) and its file system's id (statfs's f_fsid, two words).
constexpr int BINDING_WORDS = 4;
struct copy_binding {
    uint32_t word[BINDING_WORDS];
};

// What a record tells of: the rewrite's fields (their bytes point into the record), the
// partition it was saved from and the file it was saved in, as far as its version has them.
struct copy_record {
    unsigned version;
    int count;
    board_field fields[MAX_FIELDS];
    uint32_t fingerprint; // RECORD_FINGERPRINT on
    lock_span locked;     // RECORD_BOUND on (the block alone, or none, in version 3)
    copy_binding binding; // RECORD_BOUND on: the file it was saved in, or is read from
    bool stamped;         // a whole stamp follows the record
    uint32_t stamp;       // its change time, in seconds (the low 32 bits)
};

// Fills `out` (COPY_RECORD_MAX bytes) with the record of a rewrite of the block at
// `block_at`, whose old bytes are `old_bytes`, that `record` tells of. Returns its length.
size_t copy_record_make(unsigned char *out, long block_at, uint32_t erase_size,
                        const unsigned char *old_bytes, const copy_record *record);

enum record_check { // in this order, which the journal's messages follow
    RECORD_GOOD,
    RECORD_DAMAGED,     // the record does not check out, or none follows the bytes (a copy in
                        // the old, raw form, a file of zeros): it proves as little
    RECORD_OTHER_BLOCK, // a sound record of another device, block or erase size
    RECORD_BYTES_BAD,   // the old bytes do not match the record's CRC
    RECORD_OTHER_FILE,  // a sound record of this write, saved in another file
};

// Fills the STAMP_LEN bytes after the `len` bytes of the record at `record` with the stamp
// of a file changed at `seconds` (the low 32 bits of its ctime).
void copy_stamp_make(unsigned char *record, size_t len, uint32_t seconds);

// Checks the `len` record bytes that followed `old_bytes` in the copy of the block at
// `block_at`, read from the file whose binding is `record->binding`, and fills `record` with
// what it tells of. Bytes after a version 5 record are its stamp, whole or cut short (a
// save cut while it stamped, before anything was erased).
record_check copy_record_check(const unsigned char *in, size_t len, long block_at,
                               uint32_t erase_size, const unsigned char *old_bytes,
                               copy_record *record);
