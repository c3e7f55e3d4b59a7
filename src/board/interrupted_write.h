// What a run decides over a copy that an interrupted rewrite left (block_backup.h): any run
// that finds one while holding the exclusive lock (its writer is gone) finishes that write.
// It removes the copy when the block holds the old or the new bytes whole, and puts the old
// bytes back otherwise, but only where something beyond the copy's own bytes proves it this
// board's: its stamp and inode number (the very file the tool saved), and the fingerprint of
// the partition's other blocks where there are any. A cut can leave the block in any state,
// so nothing in it tells a cut from a later write; a copy that cannot be proved is kept and
// named, and writes are refused while it waits.
#pragma once

#include "board/backup_dir.h"
#include "board/flash_geometry.h"

// Goes through the copies of the device that the copy directory lists, whatever erase size
// they were saved at, and removes a temporary copy left by a save that was cut short. With
// `fd` open for writing (and the exclusive lock held) it finishes each copy's interrupted
// write; with -1 (a display under the shared lock, when no writer can be saving a copy, or a
// copy file system mounted read-only) it only looks, and with `report` names each block
// that an interrupted write left unfinished, and where its copy is (without, it stops at
// the first). An entry named like a copy of the device but not as a save names one counts
// as a copy left, and is named. Returns the number of copies left (or, only looking,
// found), or -1 when the copy directory cannot be used or listed (said why): with any left,
// a block may hold what a cut left in it.
int backup_scan(int fd, const flash_geometry *geometry, dir_use use, bool report);
