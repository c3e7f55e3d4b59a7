// One erase block of NOR flash replaced whole: unlocked, erased, programmed with new bytes
// and read back. Both a rewrite and the put-back of a kept copy use it, and lock it again
// after (flash_relock), once they have said what the block holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/field.h"
#include "board/flash_geometry.h"
#include "board/flash_protection.h"

// Room after an erase block's bytes in the block buffer, for what a copy of it carries.
constexpr size_t BLOCK_BUFFER_SPARE = 160;

// One erase block's bytes (MAX_ERASE_SIZE, and BLOCK_BUFFER_SPARE after them), for a rewrite
// and a put-back in turn. Static, so that
// it costs no stack and no file size, and is touched only when a block is replaced.
unsigned char *flash_block_buffer();

enum replace_result {
    REPLACE_DONE,      // the block holds exactly the new bytes
    REPLACE_UNTOUCHED, // it could not be unlocked, so it still holds its old bytes
    REPLACE_FAILED,    // it was erased but does not hold the new bytes
};

// Unlocks the block at `block_at` within the locked `span` that holds it, erases it and
// programs `bytes` (one erase block) into it, erasing and programming once more if the first
// programming fails; then reads it all back, the `fields` that lie in it first, so that a bad
// one is named by its own offset. Reports any failure. The span is left unlocked: nothing is
// locked before the block holds its bytes (serial NOR's lock also sets SRWD, which, with the
// write-protect pin held low, would refuse every unlock after it).
replace_result flash_block_replace(int fd, const flash_geometry *geometry, long block_at,
                                   const unsigned char *bytes, const board_field *fields, int count,
                                   lock_span *span);

// Programs only the parts of `bytes` that an erase does not already leave right (the bytes
// other than 0xFF), in whole units of the chip's write size. Returns 0 or an errno value.
int flash_program_erased(int fd, const flash_geometry *geometry, long at,
                         const unsigned char *bytes, size_t len);
