// The copy on storage of an erase block's old bytes, the journal of a rewrite: saved whole,
// with a record of the write that made it, under a temporary name, renamed, and stamped with
// the change time its file then has, all before the block is erased; removed at the
// rewrite's commit point. What a later run decides over a copy it finds is in
// interrupted_write.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/backup_dir.h"
#include "board/copy_record.h"
#include "board/field.h"
#include "board/flash_geometry.h"
#include "board/flash_protection.h"

struct block_backup {
    backup_dir dir;
    long block_at;
    char name[32];       // in dir
    long record_end = 0; // where the copy's stamp starts in its file, once saved or loaded
};

// Saves the block's old bytes (one erase block, in the block buffer, whose spare room after
// them takes the record) and the record of the run's `fields`, of the partition on `fd` and
// of the `locked` run of blocks that holds the block, under a temporary name, syncs them,
// renames the file to the block's copy name, stamps it and syncs it and the directory: the
// copy's name never holds half a copy. Returns 1 when the copy is on storage; says why and
// returns 0 otherwise.
int backup_save(block_backup *backup, int fd, const flash_geometry *geometry, long block_at,
                unsigned char *bytes, const board_field *fields, int count,
                const lock_span *locked);

// The commit point: drops the copy's stamp (a link to the file kept elsewhere then proves
// nothing), removes the copy and syncs its directory. Returns 1 once the removal is on
// storage; says why and returns 0 otherwise.
int backup_commit(block_backup *backup);

// The block could not be put right: says where its old bytes are.
void backup_report_kept(const block_backup *backup);

// Prints a line about the copy `b`: `format` takes the device, the block's offset, the
// copy's path (COPY_PATH) and, where it has one, `why`.
void backup_say(const char *format, const block_backup *b, const char *why = nullptr);

// A copy's path in messages: its directory, then its name.
#define COPY_PATH "%s/%s"

// backup_say's line for a copy that is not put back, and why.
constexpr const char *CANNOT_PUT_BACK = "Cannot put back %s at 0x%04lX from " COPY_PATH ": %s\n";

// What a copy directory's entry is to a run that lists it.
enum entry_kind {
    ENTRY_OTHER, // not the device's: left alone
    ENTRY_TEMP,  // the temporary copy of a save that was cut short
    ENTRY_COPY,  // a copy, named as a save names one: `b` then names it and its block
    ENTRY_ALIKE, // named like a copy of the device, but not as a save names one
};
entry_kind backup_entry_kind(const char *name, block_backup *b);

// Removes the temporary copy of a save that was cut short (its block was never erased). A
// directory there is left, and named. Returns 0 when something is left.
int backup_remove_temp(const backup_dir *dir);

// Why a copy is not put back that is not the very file the tool saved (its inode number or
// its stamp disagree, or it has no stamp where it needs one): this board's own, restored or
// moved, or another board's, which only a check by hand can tell.
extern const char BACKUP_NOT_SAVED_HERE[];

// Reads the copy `b` into the block buffer and its record into `record`; says why and
// returns 0 when it is not a sound copy of the block. `saved_here` tells whether it is the
// very file the tool saved: its binding and its stamp, where it has them, agree with the
// file (a version 5 copy without its stamp was cut before its block was erased).
int backup_load(const flash_geometry *geometry, block_backup *b, copy_record *record,
                bool *saved_here);
