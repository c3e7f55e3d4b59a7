#include "board/copy_binding.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/statfs.h>

int copy_binding_of(int fd, copy_binding *out) {
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
        return errno;
    uint64_t inode = static_cast<uint64_t>(st.st_ino);
    out->word[0] = static_cast<uint32_t>(inode >> 32);
    out->word[1] = static_cast<uint32_t>(inode);
    // f_fsid is two ints in every C library; its layout is the kernel's.
    out->word[2] = static_cast<uint32_t>(fs.f_fsid.__val[0]);
    out->word[3] = static_cast<uint32_t>(fs.f_fsid.__val[1]);
    return 0;
}
