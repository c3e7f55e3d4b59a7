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

struct backup_dir {
    int fd; // open on the directory, or -1

    backup_dir() : fd(-1) {}
    ~backup_dir();
    backup_dir(const backup_dir &) = delete;
    backup_dir &operator=(const backup_dir &) = delete;
};

enum dir_use {
    DIR_LOOK,  // a display looks for copies: "Cannot look for copies ..."
    DIR_CHECK, // a writer looks for copies before it plans: "Cannot keep copies ..."
    DIR_MAKE,  // a rewrite saves a copy, and makes the directory (mode 0700) if need be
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

// Calls `each` with the name of every entry of the directory, listed from its start, and
// `context`. Returns 0 or an errno value.
int backup_dir_list(const backup_dir *dir, void (*each)(const char *name, void *context),
                    void *context);
