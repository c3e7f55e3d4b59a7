// The copy on storage of an erase block's old bytes, the rollback journal of a rewrite: it
// is whole on storage before the block is erased, its removal is the rewrite's commit
// point, and any later run that finds one while holding the exclusive lock (its writer is
// gone) puts it back before it reads a field.
#pragma once

#include <cstddef>

#include "board/backup_dir.h"
#include "board/flash.h"

struct block_backup {
    backup_dir dir;
    long block_at;
    char name[32];
    char path[BACKUP_PATH_MAX];
};

// Saves the block's bytes under a temporary name, syncs them, renames the file to the
// block's copy name and syncs the directory: the copy's name never holds half a copy.
// Returns 1 when the copy is on storage; says why and returns 0 otherwise.
int backup_save(block_backup *backup, long block_at, const void *bytes, size_t len);

// The commit point: removes the copy and syncs its directory. Returns 1 once the removal
// is on storage; says why and returns 0 otherwise.
int backup_commit(block_backup *backup);

// The block could not be put right: says where its old bytes are.
void backup_report_kept(long block_at, const char *path);

// Puts back every copy of the device's blocks that belongs to its block, and removes a
// temporary copy left by a save that was cut short. Needs the exclusive lock and `fd` open
// for writing. Returns 1 when no copy is left; 0 when one is (each has been named).
int backup_recover(int fd, const flash_geometry *geometry);

// True when a copy of one of the device's blocks is there (it may be a live writer's).
// With `report`, for a reader that cannot write the device, names each block that an
// interrupted write left unfinished, and where its copy is.
bool backup_present(const flash_geometry *geometry, bool report);
