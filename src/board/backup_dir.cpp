#include "board/backup_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/layout.h"

namespace {

void refuse(const char *path, const char *why) {
    std::printf("Cannot keep copies of %s in %s: %s\n", BOARD_DATA_DEVICE, path, why);
}

const char *configured_base() {
    const char *base = std::getenv(BACKUP_DIR_VARIABLE);
    return base != nullptr && *base != '\0' ? base : BOARDMAC_BACKUP_DIR_DEFAULT;
}

// Why a directory, opened without following a link, is not the tool's own; null when it is.
const char *not_own(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "it is not a directory";
    if (st.st_uid != geteuid())
        return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others can write to it";
    return nullptr;
}

} // namespace

backup_dir::~backup_dir() {
    if (fd >= 0)
        close(fd);
}

dir_result backup_dir_open(backup_dir *dir, bool create) {
    const char *base = configured_base();
    if (base[0] != '/') {
        refuse(base, "not an absolute path");
        return DIR_REFUSED;
    }
    // Room for the directory, a slash and the longest copy name, so that no name is cut.
    int n = std::snprintf(dir->path, sizeof(dir->path), "%s/%s", base, BACKUP_SUBDIR);
    if (n < 0 || n + 1 + BACKUP_NAME_MAX >= static_cast<int>(sizeof(dir->path))) {
        refuse(base, std::strerror(ENAMETOOLONG));
        return DIR_REFUSED;
    }
    if (create && mkdir(dir->path, 0700) != 0 && errno != EEXIST) {
        refuse(dir->path, std::strerror(errno));
        return DIR_REFUSED;
    }
    dir->fd = open(dir->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir->fd < 0) {
        if (errno == ENOENT && !create)
            return DIR_ABSENT;
        refuse(dir->path,
               errno == ELOOP || errno == ENOTDIR ? "it is not a directory" : std::strerror(errno));
        return DIR_REFUSED;
    }
    if (const char *why = not_own(dir->fd)) {
        refuse(dir->path, why);
        return DIR_REFUSED;
    }
    return DIR_OPEN;
}

void backup_dir_join(const backup_dir *dir, const char *name, char *out, int out_len) {
    std::snprintf(out, static_cast<size_t>(out_len), "%s/%s", dir->path, name);
}

int backup_dir_sync(const backup_dir *dir) {
    // Some file systems cannot sync a directory (EINVAL): their entries are durable anyway.
    return fsync(dir->fd) != 0 && errno != EINVAL ? errno : 0;
}
