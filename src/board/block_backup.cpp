#include "board/block_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/device.h"
#include "board/flash_block.h"
#include "board/layout.h"
#include "board/records.h"
#include "board/signal_guard.h"

namespace {

// One writer at a time holds the exclusive lock, so one temporary name per device suffices.
constexpr const char *TEMP_SUFFIX = ".tmp";

void copy_name(long block_at, char *out, size_t len) {
    std::snprintf(out, len, "%s-0x%04lX.bin", BOARD_DATA_NAME, block_at);
}

void temp_name(char *out, size_t len) {
    std::snprintf(out, len, "%s%s", BOARD_DATA_NAME, TEMP_SUFFIX);
}

// Writes the file, syncs it and closes it. Returns 0 or an errno value.
int write_new_file(int dir_fd, const char *name, const void *bytes, size_t len) {
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = device_write(fd, 0, bytes, len);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

int save_copy(block_backup *b, const void *bytes, size_t len) {
    struct stat st;
    if (fstatat(b->dir.fd, b->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST; // never replace a copy, whatever it is
    char temp[32];
    temp_name(temp, sizeof(temp));
    int err = write_new_file(b->dir.fd, temp, bytes, len);
    if (err == 0 && renameat(b->dir.fd, temp, b->dir.fd, b->name) != 0)
        err = errno;
    if (err != 0) {
        if (err != EEXIST)
            unlinkat(b->dir.fd, temp, 0); // ours, made just now
        return err;
    }
    err = backup_dir_sync(&b->dir);
    if (err != 0)
        unlinkat(b->dir.fd, b->name, 0); // not known to be on storage: the erase must not start
    return err;
}

bool in_a_field(long at) {
    for (int i = 0; i < IFACE_COUNT; ++i) {
        const board_iface *iface = board_iface_at(i);
        if ((at >= iface->mac_at && at < iface->mac_at + MAC_LEN) ||
            (iface->label_at != NO_FIELD && at >= iface->label_at &&
             at < iface->label_at + LABEL_LEN) ||
            (iface->opflag_at != NO_FIELD && at == iface->opflag_at))
            return true;
    }
    return false;
}

enum match { MATCH_NOT, MATCH_BELONGS, MATCH_SAME, MATCH_UNREADABLE };

// Whether the block could hold what erasing the copy's bytes, or writing them back, leaves
// outside the fields: every bit the copy holds as 1 reads 1 there. A write that went on
// from the copy may have changed the fields.
match compare_with_flash(int fd, long block_at, const unsigned char *copy, size_t len) {
    unsigned char now[256];
    bool same = true;
    for (size_t done = 0; done < len; done += sizeof(now)) {
        size_t part = len - done < sizeof(now) ? len - done : sizeof(now);
        long at = block_at + static_cast<long>(done);
        if (!device_read_exactly(fd, at, now, part))
            return MATCH_UNREADABLE;
        for (size_t i = 0; i < part; ++i) {
            unsigned char was = copy[done + i];
            same = same && now[i] == was;
            if ((now[i] & was) != was && !in_a_field(at + static_cast<long>(i)))
                return MATCH_NOT;
        }
    }
    return same ? MATCH_SAME : MATCH_BELONGS;
}

void refuse_copy(long block_at, const char *path, const char *why) {
    std::printf("Cannot put back %s at 0x%04lX from %s: %s\n", BOARD_DATA_DEVICE, block_at, path,
                why);
}

constexpr const char *NOT_OURS = "it is not a regular file of this user";

// Reads the copy into the block buffer. Says why and returns 0 when it cannot be trusted.
int load_copy(block_backup *b, const flash_geometry *g) {
    int fd = openat(b->dir.fd, b->name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        refuse_copy(b->block_at, b->path, errno == ELOOP ? NOT_OURS : std::strerror(errno));
        return 0;
    }
    struct stat st;
    int ok = 0;
    if (fstat(fd, &st) != 0)
        refuse_copy(b->block_at, b->path, std::strerror(errno));
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        refuse_copy(b->block_at, b->path, NOT_OURS);
    else if (st.st_size != static_cast<off_t>(g->erase_size))
        refuse_copy(b->block_at, b->path, "its length is not the erase size");
    else {
        size_t got = 0;
        int err = read_at(fd, 0, flash_block_buffer(), g->erase_size, &got);
        if (err == 0 && got != g->erase_size)
            err = EIO; // shorter than when it was looked at
        if (err != 0)
            refuse_copy(b->block_at, b->path, std::strerror(err));
        ok = err == 0;
    }
    close(fd);
    return ok;
}

// Puts one copy back on its block, and removes it once the block holds it again.
int put_back(int fd, const flash_geometry *g, block_backup *b) {
    if (!load_copy(b, g))
        return 0;
    const unsigned char *bytes = flash_block_buffer();
    match m = compare_with_flash(fd, b->block_at, bytes, g->erase_size);
    if (m == MATCH_UNREADABLE)
        return 0;
    if (m == MATCH_NOT) {
        refuse_copy(b->block_at, b->path, "it does not hold this block's bytes");
        return 0;
    }
    signal_guard no_signals;
    if (m == MATCH_BELONGS &&
        flash_block_replace(fd, g, b->block_at, bytes, nullptr, 0) != REPLACE_DONE) {
        backup_report_kept(b->block_at, b->path);
        return 0;
    }
    if (!backup_commit(b))
        return 0;
    std::printf("Put back the old contents of %s at 0x%04lX from %s\n", BOARD_DATA_DEVICE,
                b->block_at, b->path);
    return 1;
}

// Names the copy of the block at `block_at` (its path fits: the directory was opened only
// with room for the longest name).
void name_copy(block_backup *b, long block_at) {
    b->block_at = block_at;
    copy_name(block_at, b->name, sizeof(b->name));
    backup_dir_join(&b->dir, b->name, b->path, sizeof(b->path));
}

bool copy_there(const block_backup *b) {
    struct stat st;
    return fstatat(b->dir.fd, b->name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

} // namespace

int backup_save(block_backup *b, long block_at, const void *bytes, size_t len) {
    if (backup_dir_open(&b->dir, true) != DIR_OPEN)
        return 0;
    name_copy(b, block_at);
    int err = save_copy(b, bytes, len);
    if (err != 0) {
        std::printf("Cannot save %s at 0x%04lX to %s: %s\n", BOARD_DATA_DEVICE, block_at, b->path,
                    std::strerror(err));
        return 0;
    }
    return 1;
}

int backup_commit(block_backup *b) {
    int err = unlinkat(b->dir.fd, b->name, 0) != 0 ? errno : backup_dir_sync(&b->dir);
    if (err != 0) {
        std::printf("Cannot remove %s: %s\n", b->path, std::strerror(err));
        return 0;
    }
    return 1;
}

void backup_report_kept(long block_at, const char *path) {
    std::printf("Kept the old contents of %s at 0x%04lX in %s\n", BOARD_DATA_DEVICE, block_at,
                path);
}

int backup_recover(int fd, const flash_geometry *g) {
    block_backup b;
    dir_result opened = backup_dir_open(&b.dir, false);
    if (opened != DIR_OPEN)
        return opened == DIR_ABSENT;
    char temp[32];
    temp_name(temp, sizeof(temp));
    unlinkat(b.dir.fd, temp, 0); // a save cut short: its block was never erased
    int clean = 1;
    for (long at = 0; at < static_cast<long>(g->size); at += g->erase_size) {
        name_copy(&b, at);
        if (copy_there(&b) && !put_back(fd, g, &b))
            clean = 0;
    }
    return clean;
}

bool backup_present(const flash_geometry *g, bool report) {
    block_backup b;
    if (backup_dir_open(&b.dir, false) != DIR_OPEN)
        return false;
    bool found = false;
    for (long at = 0; at < static_cast<long>(g->size) && (report || !found); at += g->erase_size) {
        name_copy(&b, at);
        if (copy_there(&b)) {
            found = true;
            if (report)
                std::printf("An interrupted write left %s at 0x%04lX unfinished; its old "
                            "contents are in %s\n",
                            BOARD_DATA_DEVICE, at, b.path);
        }
    }
    return found;
}
