// Loaded with LD_PRELOAD, changes what fstatfs says of every file system, as the build of
// each shim chooses: statfs_without_flags stands in for a kernel before Linux 2.6.36, whose
// statfs leaves f_flags 0 (a file system mounted read-only does not say so there), and
// statfs_fat (STATFS_FAT) puts every file system on FAT, which numbers its files anew at
// every mount, or on the type whose magic STATFS_TYPE gives (exFAT's 0x2011BAB0, tmpfs's
// 0x01021994, ramfs's 0x858458F6).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/statfs.h>

#ifdef STATFS_FAT
static long fs_type(void) {
    const char *type = getenv("STATFS_TYPE");
    return type != NULL ? strtol(type, NULL, 16) : 0x4d44; // msdos and vfat
}
#define CHANGE(buf) ((buf)->f_type = fs_type())
#else
#define CHANGE(buf) ((buf)->f_flags = 0)
#endif

int fstatfs(int fd, struct statfs *buf) {
    int (*real)(int, struct statfs *) = (int (*)(int, struct statfs *))dlsym(RTLD_NEXT, "fstatfs");
    int result = real(fd, buf);
    if (result == 0)
        CHANGE(buf);
    return result;
}

int fstatfs64(int fd, struct statfs64 *buf) {
    int (*real)(int, struct statfs64 *) =
        (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
    int result = real(fd, buf);
    if (result == 0)
        CHANGE(buf);
    return result;
}
