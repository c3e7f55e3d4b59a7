// The copy on storage of an erase block's old bytes, the journal of a rewrite: it is whole
// on storage before the block is erased, it carries a record of the write that made it, its
// removal is the rewrite's commit point, and any later run that finds one while holding the
// exclusive lock (its writer is gone) finishes that write: it puts the old bytes back, or,
// when the block already holds the old or the new ones whole, only removes the copy. A cut
// can leave the block in any state, so nothing in it tells a cut from a later write: the
// record's binding to the file it was saved in, and its fingerprint of the rest of the
// partition, tell this board's copy from another's, and a copy with neither is put back
// only where its own bytes prove it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/backup_dir.h"
#include "board/field.h"
#include "board/flash_geometry.h"
#include "board/flash_protection.h"

struct block_backup {
    backup_dir dir;
    long block_at;
    char name[32]; // in dir
};

// Saves the block's old bytes (one erase block, in the block buffer, whose spare room after
// them takes the record) and the record of the run's `fields`, of the partition on `fd` and
// of the `locked` run of blocks that holds the block, under a temporary name, syncs them, renames
// the file to the block's copy name and syncs the directory: the copy's name never holds half a
// copy. Returns 1 when the copy is on storage; says why and returns 0 otherwise.
int backup_save(block_backup *backup, int fd, const flash_geometry *geometry, long block_at,
                unsigned char *bytes, const board_field *fields, int count,
                const lock_span *locked);

// The commit point: removes the copy and syncs its directory. Returns 1 once the removal
// is on storage; says why and returns 0 otherwise.
int backup_commit(block_backup *backup);

// The block could not be put right: says where its old bytes are.
void backup_report_kept(const block_backup *backup);

// Goes through the copies of the device that the copy directory lists, whatever erase size
// they were saved at, and removes a temporary copy left by a save that was cut short. With
// `fd` open for writing (and the exclusive lock held) it finishes each copy's interrupted
// write; with -1 (a display under the shared lock, when no writer can be saving a copy, or a
// copy file system mounted read-only) it only looks, and with `report` names each block
// that an interrupted write left unfinished, and where its copy is (without, it stops at
// the first). Returns the number of copies left (or, only looking, found), or -1 when the
// copy directory cannot be used or listed (said why).
int backup_scan(int fd, const flash_geometry *geometry, dir_use use, bool report);
