#include "board/copy_binding.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/statfs.h>

int copy_binding_of(int fd, copy_binding *out) {
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
        return errno;
    out->inode = static_cast<uint64_t>(st.st_ino);
    // f_fsid is two ints in every C library; its layout is the kernel's.
    out->fs_id[0] = static_cast<uint32_t>(fs.f_fsid.__val[0]);
    out->fs_id[1] = static_cast<uint32_t>(fs.f_fsid.__val[1]);
    return 0;
}

bool copy_binding_same(const copy_binding *a, const copy_binding *b) {
    return a->inode == b->inode && a->fs_id[0] == b->fs_id[0] && a->fs_id[1] == b->fs_id[1];
}
