// A copy on storage of an erase block's bytes, made before the block is erased, so that
// the tool never holds the only copy of the calibration data in memory.
#pragma once

#include <cstddef>

// The copy lives in $BOARDMAC_BACKUP_DIR (/tmp when unset) as boardmac-mtd5-0xOFFS.bin.
constexpr const char *BACKUP_DIR_VARIABLE = "BOARDMAC_BACKUP_DIR";
constexpr const char *DEFAULT_BACKUP_DIR = "/tmp";

struct block_backup {
    long block_at;
    char path[512];
};

// Saves the block's bytes as a new file (never through a name that is already there: that
// may be an earlier run's kept copy, or a planted link) and syncs it and its directory.
// Returns 1 when the copy is on storage; reports "Cannot save" and returns 0 otherwise.
int backup_save(block_backup *backup, long block_at, const void *bytes, size_t len);

// The block is whole again: the copy is no longer needed.
void backup_discard(const block_backup *backup);

// The block could not be put right: says where its old bytes are.
void backup_report_kept(const block_backup *backup);
