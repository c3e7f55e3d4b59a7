#include "board/backup_dir.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "board/error_text.h"

#ifndef BOARDMAC_BACKUP_DIR
#define BOARDMAC_BACKUP_DIR "/var/tmp"
#endif
#define COPY_DIR_TEXT BOARDMAC_BACKUP_DIR "/boardmac"
static_assert(BOARDMAC_BACKUP_DIR[0] == '/', "the copy directory is an absolute path");

const char BACKUP_DIR_PATH[] = COPY_DIR_TEXT;

namespace {

// What is wrong with a directory on the way (`own`: the copy directory itself, which must be
// the tool's user's); null when nobody but root and the tool's user can change what it holds.
const char *fault_of(const struct stat &st, bool own) {
    if (st.st_uid != geteuid() && (own || st.st_uid != 0))
        return "another user's";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (st.st_mode & S_ISVTX) == 0))
        return (st.st_mode & S_IWOTH) != 0 ? "writable by others" : "writable by its group";
    return nullptr;
}

// Why a writer cannot keep its copies in the directory `fd` (the copy directory, or the one
// it is to be made in): 0, or an errno value. A file system mounted read-only would take no
// copy, and a copy it holds could not be removed. The kernel's statfs flags are statvfs's
// ST_ flags (fstatvfs itself, in uClibc-ng, reads /proc/mounts, which a failsafe shell may
// not have mounted), but they are 0 before Linux 2.6.36: there the faccessat system call
// tells, with EROFS even for root, for a caller that may write the directory. It is made
// directly: musl's faccessat() carries a fallback for AT_EACCESS (a cloned checker
// process), 2 KiB of the static binary that a flags value of 0 never runs.
int unwritable(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return errno;
    if ((fs.f_flags & ST_RDONLY) != 0 ||
        (syscall(SYS_faccessat, fd, ".", W_OK) != 0 && errno == EROFS))
        return EROFS;
    return 0;
}

// Why the file system of the directory `fd` cannot hold the copies: null, or what it is. One
// that gives a file a new inode number at every mount (FAT and exFAT number theirs as they
// are read) cannot bind a copy to its file: after a reboot the tool's own copy would be
// refused. RAM (tmpfs, ramfs, and an initramfs root, which is one of them) keeps nothing
// through the power cut that the copy is for.
constexpr unsigned long MSDOS_MAGIC = 0x4d44, EXFAT_MAGIC = 0x2011BAB0;
constexpr unsigned long TMPFS_MAGIC = 0x01021994, RAMFS_MAGIC = 0x858458F6;

const char *unfit_file_system(int fd) {
    struct statfs fs;
    // A failure here is the save's to say.
    if (fstatfs(fd, &fs) != 0)
        return nullptr;
    unsigned long type = static_cast<unsigned long>(fs.f_type);
    if (type == MSDOS_MAGIC || type == EXFAT_MAGIC)
        return "on FAT, which renumbers its files";
    if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
        return "on RAM, which a reboot empties: wait for the flash file system";
    return nullptr;
}

// A Linux directory entry as getdents64 gives it: the inode number (8 bytes), the offset
// of the next (8), this entry's length (2), its type (1), then its name and a NUL. Listed
// with the system call, since opendir() takes its buffer from the heap.
constexpr size_t DIRENT_RECLEN_AT = 16, DIRENT_NAME_AT = 19;

// Starts the line that says why the copy directory cannot be used; the reason follows.
void say_cannot(dir_use use) {
    std::printf("Cannot %s copies of %s in %s: ", use == DIR_LOOK ? "look for" : "keep",
                BOARD_DATA_DEVICE, BACKUP_DIR_PATH);
}

} // namespace

backup_dir::~backup_dir() {
    if (fd >= 0)
        close(fd);
}

dir_result backup_dir_open(backup_dir *dir, dir_use use) {
    // Each directory from / down is opened from the one before it, never through a link, and
    // checked once open: what is checked is what the copies are reached through. `walk`
    // holds the path up to the directory at hand, "/" first.
    char walk[sizeof(BACKUP_DIR_PATH)];
    std::memcpy(walk, BACKUP_DIR_PATH, sizeof(walk));
    int at = AT_FDCWD;
    char *name = walk;
    char *end = walk + 1;
    for (;;) {
        char kept = *end;
        *end = '\0';
        bool last = kept == '\0';
        // Only a writer needs the copies' file system writable: the copy directory's when
        // there is one, else the one it would be made on.
        int err = last && use != DIR_LOOK ? unwritable(at) : 0;
        bool made = false;
        if (err == 0 && last && use == DIR_MAKE) {
            made = mkdirat(at, name, 0700) == 0;
            // A copy in a directory whose own entry could still vanish at a power cut is no
            // copy: the new directory is on storage before anything is saved in it.
            if (made && fsync(at) != 0 && errno != EINVAL) {
                err = errno;
                unlinkat(at, name, AT_REMOVEDIR); // so that the next run makes it anew
            } else if (!made && errno != EEXIST) {
                err = errno;
            }
        }
        // Opened without O_DIRECTORY, a link fails as a link (ELOOP) and anything else shows
        // what it is; without blocking, so that a FIFO cannot hold the run.
        int fd = -1;
        if (err == 0) {
            fd = openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            err = fd < 0 ? errno : 0;
        }
        struct stat st;
        const char *fault = fd < 0 && err == ELOOP ? "a link" : nullptr;
        if (fd >= 0)
            fault = fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ? "not a directory"
                                                                : fault_of(st, last);
        if (fd >= 0 && fault == nullptr && last && use == DIR_MAKE)
            fault = unfit_file_system(fd);
        if (fd >= 0 && fault == nullptr && last && use != DIR_LOOK && !made)
            err = unwritable(fd);
        if (at != AT_FDCWD)
            close(at);
        at = fd;
        if (fault != nullptr || err != 0) {
            if (fd >= 0)
                close(fd);
            // Only a missing copy directory, in a directory that is there to hold it, proves
            // that no copy is waiting.
            if (fault == nullptr && err == ENOENT && last && use != DIR_MAKE)
                return DIR_ABSENT;
            say_cannot(use);
            std::printf(fault != nullptr ? "%s is %s\n" : "%s\n",
                        fault != nullptr ? walk : error_text(err), fault);
            return DIR_REFUSED;
        }
        if (last) {
            dir->fd = fd;
            dir->use = use;
            return DIR_OPEN;
        }
        *end = kept;
        name = end == walk + 1 ? end : end + 1;
        for (end = name; *end != '\0' && *end != '/';)
            ++end;
    }
}

bool backup_dir_writable(const backup_dir *dir) {
    return unwritable(dir->fd) == 0;
}

int backup_dir_sync(const backup_dir *dir) {
    // Some file systems cannot sync a directory (EINVAL): their entries are durable anyway.
    return fsync(dir->fd) != 0 && errno != EINVAL ? errno : 0;
}

const char *backup_dir_next(const backup_dir *dir, dir_listing *listing, bool *failed) {
    *failed = false;
    if (listing->at >= listing->got) {
        listing->got = syscall(SYS_getdents64, dir->fd, listing->entries, sizeof(listing->entries));
        listing->at = 0;
        if (listing->got < 0) {
            say_cannot(dir->use);
            std::printf("%s\n", error_text(errno));
            *failed = true;
        }
        if (listing->got <= 0)
            return nullptr;
    }
    const unsigned char *entry = listing->entries + listing->at;
    uint16_t len;
    std::memcpy(&len, entry + DIRENT_RECLEN_AT, sizeof(len));
    listing->at += len;
    return reinterpret_cast<const char *>(entry + DIRENT_NAME_AT);
}
