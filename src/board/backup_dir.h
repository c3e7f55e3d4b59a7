// The directory that holds the tool's copies of erase blocks: "boardmac" under the directory
// the build was configured with, so that every run on a board finds the one journal. Every
// directory on its path must be root's or the tool's user's and writable by nobody else (a
// sticky one such as /tmp aside: there only an entry's owner can rename or remove it), and
// the copy directory itself the tool's user's own: nobody else can plant, hide or remove a
// copy.
#pragma once

#include "board/layout.h"

#ifndef BOARDMAC_BACKUP_DIR
#define BOARDMAC_BACKUP_DIR "/tmp"
#endif

// The copy directory itself, as every message names it.
#define BACKUP_DIR_PATH BOARDMAC_BACKUP_DIR "/boardmac"
constexpr int BACKUP_PATH_MAX = 512;

// The longest name of a block's copy: the device's name, "-0x", eight hex digits, ".bin".
constexpr int BACKUP_NAME_MAX = text_length(BOARD_DATA_NAME) + 15;

static_assert(BOARDMAC_BACKUP_DIR[0] == '/', "the copy directory is an absolute path");
static_assert(text_length(BOARDMAC_BACKUP_DIR) + 1 + text_length("boardmac") + 1 + BACKUP_NAME_MAX <
                  BACKUP_PATH_MAX,
              "the configured directory leaves room for the longest copy name");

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
    DIR_ABSENT,  // it does not exist (and was not to be made): no copy can be there
    DIR_REFUSED, // it cannot be used; the reason has been printed
};

// Opens the copy directory, checking every directory from / down to it; a link on the way
// is refused. What cannot be trusted is refused with a line that names the directory at
// fault and what is wrong.
dir_result backup_dir_open(backup_dir *dir, dir_use use);

// Makes the directory's entries durable. Returns 0 or an errno value.
int backup_dir_sync(const backup_dir *dir);
