// Loaded with LD_PRELOAD, stands in for a kernel before Linux 2.6.36, whose statfs leaves
// f_flags 0: a file system mounted read-only does not say so there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/statfs.h>

int fstatfs(int fd, struct statfs *buf) {
    int (*real)(int, struct statfs *) = (int (*)(int, struct statfs *))dlsym(RTLD_NEXT, "fstatfs");
    int result = real(fd, buf);
    if (result == 0)
        buf->f_flags = 0;
    return result;
}

int fstatfs64(int fd, struct statfs64 *buf) {
    int (*real)(int, struct statfs64 *) =
        (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
    int result = real(fd, buf);
    if (result == 0)
        buf->f_flags = 0;
    return result;
}
