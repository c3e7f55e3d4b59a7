// Loaded with LD_PRELOAD: a temporary copy ("*.tmp") that another run removes between the
// tool's look at it and its own removal, which then answers ENOENT.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

int unlinkat(int dirfd, const char *name, int flags) {
    int (*real)(int, const char *, int) =
        (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
    size_t len = strlen(name);
    if (flags == 0 && len > 4 && strcmp(name + len - 4, ".tmp") == 0)
        real(dirfd, name, flags); // the other run's removal
    return real(dirfd, name, flags);
}
