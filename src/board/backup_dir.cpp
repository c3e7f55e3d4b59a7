#include "board/backup_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *verb(dir_use use) {
    return use == DIR_LOOK ? "look for" : "keep";
}

// What is wrong with a directory on the way (`own`: the copy directory itself, which must be
// the tool's user's); null when nobody but root and the tool's user can change what it holds.
const char *fault_of(const struct stat &st, bool own) {
    if (st.st_uid != geteuid() && (own || st.st_uid != 0))
        return "another user's";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (st.st_mode & S_ISVTX) == 0))
        return "writable by others";
    return nullptr;
}

} // namespace

backup_dir::~backup_dir() {
    if (fd >= 0)
        close(fd);
}

dir_result backup_dir_open(backup_dir *dir, dir_use use) {
    std::snprintf(dir->path, sizeof(dir->path), "%s/%s", BOARDMAC_BACKUP_DIR, BACKUP_SUBDIR);
    // Each directory from / down is opened from the one before it, never through a link, and
    // checked once open: what is checked is what the copies are reached through. `walk`
    // holds the path up to the directory at hand, "/" first.
    char walk[BACKUP_PATH_MAX];
    std::memcpy(walk, dir->path, sizeof(walk));
    int at = AT_FDCWD;
    int err = 0;
    char *name = walk;
    char *end = walk + 1;
    for (;;) {
        char kept = *end;
        *end = '\0';
        bool last = kept == '\0';
        if (last && use == DIR_MAKE && mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
            err = errno;
            break;
        }
        // A link, or what is not a directory, fails the open: fstatat says which it is.
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        err = errno;
        struct stat st;
        const char *fault = nullptr;
        if (fd >= 0)
            fault = fstat(fd, &st) != 0 ? std::strerror(errno) : fault_of(st, last);
        else if ((err == ENOTDIR || err == ELOOP) &&
                 fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            fault = S_ISLNK(st.st_mode) ? "a link" : "not a directory";
        if (at != AT_FDCWD)
            close(at);
        at = fd;
        if (fault != nullptr) {
            std::printf("Cannot %s copies of %s in %s: %s is %s\n", verb(use), BOARD_DATA_DEVICE,
                        dir->path, walk, fault);
            if (fd >= 0)
                close(fd);
            return DIR_REFUSED;
        }
        if (fd < 0)
            break;
        if (last) {
            dir->fd = fd;
            return DIR_OPEN;
        }
        *end = kept;
        name = end == walk + 1 ? end : end + 1;
        for (end = name; *end != '\0' && *end != '/';)
            ++end;
    }
    if (at >= 0)
        close(at);
    if (err == ENOENT && use != DIR_MAKE)
        return DIR_ABSENT; // no directory, so no copy either
    std::printf("Cannot %s copies of %s in %s: %s\n", verb(use), BOARD_DATA_DEVICE, dir->path,
                std::strerror(err));
    return DIR_REFUSED;
}

int backup_dir_sync(const backup_dir *dir) {
    // Some file systems cannot sync a directory (EINVAL): their entries are durable anyway.
    return fsync(dir->fd) != 0 && errno != EINVAL ? errno : 0;
}
