// The write protection of the block a rewrite erases and programs: opened for the write and
// closed again as it was found. A CFI chip locks block by block. A serial NOR chip protects
// one range from its top or its bottom, in powers of two of its smallest range, and refuses
// (EINVAL) an unlock or a lock it cannot make of exactly the range asked, or makes a larger
// one. So a block is unlocked with the smallest range around it that the chip takes, within
// the run of locked blocks that holds it, and that run is what is locked again.
#pragma once

#include "board/flash_geometry.h"

// A run of erase blocks of the partition; `len` 0: none.
struct lock_span {
    long at;
    long len;
    // Set by the unlock of a block that MEMISLOCKED could not say was locked (its errno):
    // the relock then says it is left unlocked, and locks nothing that may never have been.
    int unseen = 0;
};

// True when a lock or an unlock of `span` could move or widen the chip's protection: the
// span reaches an end of the partition, and the chip locks another partition too (or cannot
// say), so that the span may be a part of a range past the partition.
bool flash_span_may_move(int fd, const flash_geometry *geometry, const lock_span *span);

// True when MEMISLOCKED says the block at `block_at` is locked; a chip that cannot say
// leaves nothing to lock again.
bool flash_block_locked(int fd, const flash_geometry *geometry, long block_at);

// The run of locked blocks that holds the block at `block_at`, as MEMISLOCKED answers block
// by block: what a rewrite of the block may have to unlock. {0, 0} when the block is not
// locked.
lock_span flash_locked_span(int fd, const flash_geometry *geometry, long block_at);

// Unlocks the block at `block_at`, inside `span` (empty: the block alone, where the chip has
// locks at all). Before the first unlock of a span that reaches an end of the partition, the
// block beyond that end must be unlocked: the chip's protection would otherwise reach past
// the partition, where the kernel's unlock could move it or open the rest of it. Returns 1
// when the block can be erased; says why and returns 0 otherwise, the protection as it was.
int flash_unlock_block(int fd, const flash_geometry *geometry, long block_at, lock_span *span);

// Locks `span`, which holds the block at `block_at`, whole again, but for a span that could
// move the chip's protection (flash_span_may_move: EBUSY). Returns 1 when it is (or there is
// nothing to lock); says what is left unlocked, and how to lock it by hand, and returns 0
// otherwise.
int flash_relock(int fd, const flash_geometry *geometry, long block_at, const lock_span *span);
