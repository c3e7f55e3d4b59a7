// Loaded with LD_PRELOAD: another process puts its entry "held-temp" (a directory, or another
// name of a file that is not a copy) at the temporary copy's name ("*.tmp") between the
// tool's listing of the copy directory, which would have removed it, and the save's open of
// that name, which must then make a file of its own or fail.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

static void before_openat(int dirfd, const char *name, int flags) {
    size_t len = strlen(name);
    if ((flags & O_CREAT) != 0 && len > 4 && strcmp(name + len - 4, ".tmp") == 0)
        renameat(dirfd, "held-temp", dirfd, name);
}

#include "openat_hook.h"
