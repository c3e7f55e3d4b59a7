// Loaded with LD_PRELOAD, changes what fstatfs says of every file system, as the build of
// each shim chooses: statfs_without_flags stands in for a kernel before Linux 2.6.36, whose
// statfs leaves f_flags 0 (a file system mounted read-only does not say so there), and
// statfs_fat (STATFS_FAT) puts every file system on FAT, which numbers its files anew at
// every mount, or on the type whose magic STATFS_TYPE gives (exFAT's 0x2011BAB0, tmpfs's
// 0x01021994, ramfs's 0x858458F6). With STATFS_MOUNT, a path, statfs_fat changes only what
// it says of a descriptor on the mount that path is on (by the mount ids the kernel shows in
// /proc/self/fdinfo): that file system alone is FAT, as a FAT partition mounted there is,
// and a directory made in it is on it too; the mounts beside and under it keep their own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#ifdef STATFS_FAT
static long fs_type(void) {
    const char *type = getenv("STATFS_TYPE");
    return type != NULL ? strtol(type, NULL, 16) : 0x4d44; // msdos and vfat
}

// The id of the mount that `fd` is on, or -1.
static int mount_id(int fd) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    FILE *f = fopen(path, "r");
    int id = -1;
    char line[128];
    while (f != NULL && fgets(line, sizeof(line), f) != NULL)
        if (sscanf(line, "mnt_id: %d", &id) == 1)
            break;
    if (f != NULL)
        fclose(f);
    return id;
}

// True when the file system of `fd` is the one to change. errno is kept as the call left it.
static int changed(int fd) {
    const char *mount = getenv("STATFS_MOUNT");
    if (mount == NULL)
        return 1;
    int err = errno;
    int at = open(mount, O_PATH | O_CLOEXEC);
    int same = at >= 0 && mount_id(at) == mount_id(fd);
    if (at >= 0)
        close(at);
    errno = err;
    return same;
}
#define CHANGE(fd, buf) (changed(fd) ? (void)((buf)->f_type = fs_type()) : (void)0)
#else
#define CHANGE(fd, buf) ((buf)->f_flags = 0)
#endif

int fstatfs(int fd, struct statfs *buf) {
    int (*real)(int, struct statfs *) = (int (*)(int, struct statfs *))dlsym(RTLD_NEXT, "fstatfs");
    int result = real(fd, buf);
    if (result == 0)
        CHANGE(fd, buf);
    return result;
}

int fstatfs64(int fd, struct statfs64 *buf) {
    int (*real)(int, struct statfs64 *) =
        (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
    int result = real(fd, buf);
    if (result == 0)
        CHANGE(fd, buf);
    return result;
}
