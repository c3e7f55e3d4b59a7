// Loaded with LD_PRELOAD, puts every file system on FAT (vfat's magic): a file system that
// numbers its files anew at every mount, where the tool keeps no copy.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/statfs.h>

#define MSDOS_MAGIC 0x4d44

int fstatfs(int fd, struct statfs *buf) {
    int (*real)(int, struct statfs *) = (int (*)(int, struct statfs *))dlsym(RTLD_NEXT, "fstatfs");
    int result = real(fd, buf);
    if (result == 0)
        buf->f_type = MSDOS_MAGIC;
    return result;
}

int fstatfs64(int fd, struct statfs64 *buf) {
    int (*real)(int, struct statfs64 *) =
        (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
    int result = real(fd, buf);
    if (result == 0)
        buf->f_type = MSDOS_MAGIC;
    return result;
}
