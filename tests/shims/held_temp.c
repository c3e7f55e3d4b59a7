// Loaded with LD_PRELOAD: another process puts its entry "held-temp" (a directory, or another
// name of a file that is not a copy) at the temporary copy's name ("*.tmp") between the
// tool's listing of the copy directory, which would have removed it, and the save's open of
// that name, which must then make a file of its own or fail.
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
    size_t len = strlen(name);
    if ((flags & O_CREAT) != 0 && len > 4 && strcmp(name + len - 4, ".tmp") == 0)
        renameat(dirfd, "held-temp", dirfd, name);
    return real(dirfd, name, flags, mode);
}

// The same function, by glibc's other name for it.
int openat64(int dirfd, const char *name, int flags, ...) __attribute__((alias("openat")));
