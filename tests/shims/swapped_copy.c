// Loaded with LD_PRELOAD: another process swaps a block's copy (mtd5-0x*.bin) for "swap-in",
// an entry of the same directory, between the tool's look at the copy and its open.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int openat(int dirfd, const char *name, int flags, ...) {
    int (*real)(int, const char *, int, ...) =
        (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    if (strncmp(name, "mtd5-0x", 7) == 0 && (flags & O_CREAT) == 0)
        renameat(dirfd, "swap-in", dirfd, name);
    return real(dirfd, name, flags, mode);
}

// The same function, by glibc's other name for it.
int openat64(int dirfd, const char *name, int flags, ...) __attribute__((alias("openat")));
