#include "board/backup_dir.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void refuse(dir_use use, const char *dir, const char *why) {
    std::printf("Cannot %s copies of %s in %s: %s\n", use == DIR_LOOK ? "look for" : "keep",
                BOARD_DATA_DEVICE, dir, why);
}

// What is wrong with a directory on the way to the copy directory; null when nobody but
// root and the tool's user can change what it holds.
const char *path_fault(const struct stat &st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "another user's";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "writable by others";
    return nullptr;
}

// What is wrong with the copy directory itself; null when it is the tool's user's own.
const char *own_fault(const struct stat &st) {
    if (st.st_uid != geteuid())
        return "another user's";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others";
    return nullptr;
}

// Says that `path` is `fault` (or names the system's reason) and closes `fd`.
dir_result refuse_at(dir_use use, const char *dir, const char *path, const char *fault, int fd) {
    char why[BACKUP_PATH_MAX + 32];
    std::snprintf(why, sizeof(why), "%s is %s", path, fault);
    refuse(use, dir, why);
    if (fd >= 0)
        close(fd);
    return DIR_REFUSED;
}

// Opens `name` under `at` without following a link, and checks it; on failure says why.
int open_checked(dir_use use, const char *dir, int at, const char *name, const char *path,
                 const char *(*fault_of)(const struct stat &)) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        int err = errno;
        if ((err == ELOOP || err == ENOTDIR) && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            refuse_at(use, dir, path, S_ISLNK(st.st_mode) ? "a link" : "not a directory", -1);
        else
            refuse(use, dir, std::strerror(err));
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        refuse(use, dir, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (const char *fault = fault_of(st)) {
        refuse_at(use, dir, path, fault, fd);
        return -1;
    }
    return fd;
}

// Opens the configured directory, `base` (resolved), one directory at a time from /, each
// checked as it is opened; returns its descriptor or -1 after saying why.
int open_base(dir_use use, const char *dir, char *base) {
    int at = open_checked(use, dir, AT_FDCWD, "/", "/", path_fault);
    for (char *start = base + 1; at >= 0 && *start != '\0';) {
        char *end = std::strchr(start, '/');
        if (end == nullptr)
            end = start + std::strlen(start);
        char kept = *end;
        *end = '\0'; // `base` now ends with this directory, for the message
        int next = open_checked(use, dir, at, start, base, path_fault);
        close(at);
        at = next;
        *end = kept;
        start = kept != '\0' ? end + 1 : end;
    }
    return at;
}

} // namespace

backup_dir::~backup_dir() {
    if (fd >= 0)
        close(fd);
}

dir_result backup_dir_open(backup_dir *dir, dir_use use) {
    // The configured path with its links resolved: each directory that leads to the copies
    // is one that is checked.
    char base[PATH_MAX];
    if (realpath(BOARDMAC_BACKUP_DIR, base) == nullptr) {
        int err = errno;
        std::snprintf(dir->path, sizeof(dir->path), "%s/%s", BOARDMAC_BACKUP_DIR, BACKUP_SUBDIR);
        if (err == ENOENT && use != DIR_MAKE)
            return DIR_ABSENT;
        refuse(use, dir->path, std::strerror(err));
        return DIR_REFUSED;
    }
    // Room for the directory, a slash and the longest copy name, so that no name is cut.
    int n = std::snprintf(dir->path, sizeof(dir->path), "%s/%s", base[1] != '\0' ? base : "",
                          BACKUP_SUBDIR);
    if (n < 0 || n + 1 + BACKUP_NAME_MAX >= static_cast<int>(sizeof(dir->path))) {
        refuse(use, base, std::strerror(ENAMETOOLONG));
        return DIR_REFUSED;
    }
    int at = open_base(use, dir->path, base);
    if (at < 0)
        return DIR_REFUSED;
    if (use == DIR_MAKE && mkdirat(at, BACKUP_SUBDIR, 0700) != 0 && errno != EEXIST) {
        refuse(use, dir->path, std::strerror(errno));
        close(at);
        return DIR_REFUSED;
    }
    struct stat st;
    if (use != DIR_MAKE && fstatat(at, BACKUP_SUBDIR, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        close(at);
        return DIR_ABSENT;
    }
    dir->fd = open_checked(use, dir->path, at, BACKUP_SUBDIR, dir->path, own_fault);
    close(at);
    return dir->fd >= 0 ? DIR_OPEN : DIR_REFUSED;
}

void backup_dir_join(const backup_dir *dir, const char *name, char *out, int out_len) {
    std::snprintf(out, static_cast<size_t>(out_len), "%s/%s", dir->path, name);
}

int backup_dir_sync(const backup_dir *dir) {
    // Some file systems cannot sync a directory (EINVAL): their entries are durable anyway.
    return fsync(dir->fd) != 0 && errno != EINVAL ? errno : 0;
}
