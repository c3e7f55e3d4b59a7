// The directory that holds the tool's copies of erase blocks: "boardmac" under the directory
// the build was configured with, so that every run on a board finds the one journal. Every
// directory on its path must be root's or the tool's user's and writable by nobody else (a
// sticky one such as /tmp aside: there only an entry's owner can rename or remove it), and
// the copy directory itself the tool's user's own: nobody else can plant, hide or remove a
// copy.
#pragma once

#include "board/layout.h"

// The copy directory, as every run opens it and every message names it.
extern const char BACKUP_DIR_PATH[];

enum dir_use {
    DIR_LOOK,  // a display looks for copies: "Cannot look for copies ..."
    DIR_CHECK, // a writer looks for copies before it plans: "Cannot keep copies ..."
    DIR_MAKE,  // a rewrite saves a copy, and makes the directory (mode 0700) if need be
};

struct backup_dir {
    int fd;      // open on the directory, or -1
    dir_use use; // what it was opened for

    backup_dir() : fd(-1), use(DIR_LOOK) {}
    ~backup_dir();
    backup_dir(const backup_dir &) = delete;
    backup_dir &operator=(const backup_dir &) = delete;
};

enum dir_result {
    DIR_OPEN,    // fd is the directory, safe to trust
    DIR_ABSENT,  // it does not exist (and was not to be made) in a directory that does: no
                 // copy can be there
    DIR_REFUSED, // it cannot be used; the reason has been printed
};

// Opens the copy directory, checking every directory from / down to it; a link on the way
// is refused, and so is a missing directory above it (a file system not mounted: a copy may
// be waiting there). A writer also needs the copies' file system mounted read-write. What
// cannot be trusted or used is refused with a line that names the directory at fault and
// what is wrong, or the system's reason.
dir_result backup_dir_open(backup_dir *dir, dir_use use);

// True when the directory's file system is mounted read-write: a copy there can be removed.
bool backup_dir_writable(const backup_dir *dir);

// Makes the directory's entries durable. Returns 0 or an errno value.
int backup_dir_sync(const backup_dir *dir);

// The entries of a directory, freshly opened, listed a few at a time.
struct dir_listing {
    alignas(8) unsigned char entries[512]; // a copy directory holds few
    long got = 0, at = 0;
};

// The name of the directory's next entry, or null at its end and on a failure, which it
// reports (as backup_dir_open does) and says in `failed`.
const char *backup_dir_next(const backup_dir *dir, dir_listing *listing, bool *failed);
