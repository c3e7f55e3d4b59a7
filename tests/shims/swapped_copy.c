// Loaded with LD_PRELOAD: another process swaps a block's copy (mtd5-0x*.bin) for "swap-in",
// an entry of the same directory, between the tool's look at the copy and its open.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

static void before_openat(int dirfd, const char *name, int flags) {
    if (strncmp(name, "mtd5-0x", 7) == 0 && (flags & O_CREAT) == 0)
        renameat(dirfd, "swap-in", dirfd, name);
}

#include "openat_hook.h"
