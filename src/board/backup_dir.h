// The directory that holds the tool's copies of erase blocks: "boardmac" under
// $BOARDMAC_BACKUP_DIR, or under the directory the build was configured with. Only the
// tool's user may write in it, so that nobody else can plant or remove a copy there.
#pragma once

#include "board/layout.h"

#ifndef BOARDMAC_BACKUP_DIR_DEFAULT
#define BOARDMAC_BACKUP_DIR_DEFAULT "/tmp"
#endif

constexpr const char *BACKUP_DIR_VARIABLE = "BOARDMAC_BACKUP_DIR";
constexpr const char *BACKUP_SUBDIR = "boardmac";
constexpr int BACKUP_PATH_MAX = 512;

constexpr int text_length(const char *text) {
    int n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// The longest name of a block's copy: the device's name, "-0x", eight hex digits, ".bin".
constexpr int BACKUP_NAME_MAX = text_length(BOARD_DATA_NAME) + 15;

struct backup_dir {
    int fd; // open on the directory, or -1
    char path[BACKUP_PATH_MAX];

    backup_dir() : fd(-1), path() {}
    ~backup_dir();
    backup_dir(const backup_dir &) = delete;
    backup_dir &operator=(const backup_dir &) = delete;
};

enum dir_result {
    DIR_OPEN,    // fd is the directory, safe to trust
    DIR_ABSENT,  // it does not exist (and was not to be made): no copy can be there
    DIR_REFUSED, // it cannot be used; the reason has been printed
};

// Opens the copy directory, making it (mode 0700) when `create` is set. A relative path, a
// name too long, or a directory that is not the tool's user's own (a link, another owner,
// writable by group or others) is refused with a line that says why.
dir_result backup_dir_open(backup_dir *dir, bool create);

// Writes "DIR/NAME" into `out`, which holds BACKUP_PATH_MAX bytes; an open directory
// leaves room there for any name of at most BACKUP_NAME_MAX bytes.
void backup_dir_join(const backup_dir *dir, const char *name, char *out, int out_len);

// Makes the directory's entries durable. Returns 0 or an errno value.
int backup_dir_sync(const backup_dir *dir);
