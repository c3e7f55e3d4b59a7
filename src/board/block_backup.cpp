#include "board/block_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/copy_record.h"
#include "board/device.h"
#include "board/flash_block.h"
#include "board/layout.h"
#include "board/signal_guard.h"

namespace {

// One writer at a time holds the exclusive lock, so one temporary name per device suffices.
constexpr const char *TEMP_SUFFIX = ".tmp";

constexpr const char *NOT_OURS = "it is not a regular file of this user";

void copy_name(long block_at, char *out, size_t len) {
    std::snprintf(out, len, "%s-0x%04lX.bin", BOARD_DATA_NAME, block_at);
}

void temp_name(char *out, size_t len) {
    std::snprintf(out, len, "%s%s", BOARD_DATA_NAME, TEMP_SUFFIX);
}

// Writes the old bytes and their record, syncs the file and closes it. Returns 0 or an
// errno value.
int write_new_file(int dir_fd, const char *name, const unsigned char *bytes, uint32_t len,
                   const unsigned char *record, size_t record_len) {
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = device_write(fd, 0, bytes, len);
    if (err == 0)
        err = device_write(fd, static_cast<long>(len), record, record_len);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

int save_copy(block_backup *b, const unsigned char *bytes, uint32_t len,
              const unsigned char *record, size_t record_len) {
    struct stat st;
    if (fstatat(b->dir.fd, b->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST; // never replace a copy, whatever it is
    char temp[32];
    temp_name(temp, sizeof(temp));
    int err = write_new_file(b->dir.fd, temp, bytes, len, record, record_len);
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

void refuse_copy(long block_at, const char *path, const char *why) {
    std::printf("Cannot put back %s at 0x%04lX from %s: %s\n", BOARD_DATA_DEVICE, block_at, path,
                why);
}

// True when `st` is a regular file of the tool's user: only such a file is opened, so that
// a FIFO or a device node can neither hang a run nor be read as a copy.
bool ours(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

const char *record_refusal(record_check check) {
    switch (check) {
    case RECORD_MISSING:
        return "it has no record of the write that made it";
    case RECORD_DAMAGED:
        return "its record is damaged";
    case RECORD_OTHER_BLOCK:
        return "it is not a copy of this block";
    case RECORD_BYTES_BAD:
        return "its bytes are damaged";
    case RECORD_GOOD:
        break;
    }
    return nullptr;
}

// Why the copy's file cannot be what it claims, read into the block buffer and `record`;
// null when it checks out.
const char *read_copy(int fd, const struct stat &st, const block_backup *b, uint32_t erase,
                      unsigned char *record, copy_record *parsed) {
    off_t record_len = st.st_size - static_cast<off_t>(erase);
    if (record_len < 0 || record_len > static_cast<off_t>(COPY_RECORD_MAX))
        return "it is not a copy of this block";
    size_t got = 0, got_record = 0;
    int err = read_at(fd, 0, flash_block_buffer(), erase, &got);
    if (err == 0)
        err = read_at(fd, static_cast<long>(erase), record, static_cast<size_t>(record_len),
                      &got_record);
    if (err != 0)
        return std::strerror(err);
    if (got != erase || got_record != static_cast<size_t>(record_len))
        return "it changed while it was read";
    return record_refusal(
        copy_record_check(record, got_record, b->block_at, erase, flash_block_buffer(), parsed));
}

// Reads the copy into the block buffer and its record into `record`. Says why and returns 0
// when it cannot be trusted.
int load_copy(const block_backup *b, const flash_geometry *g, copy_record *record) {
    struct stat st;
    if (fstatat(b->dir.fd, b->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        refuse_copy(b->block_at, b->path, std::strerror(errno));
        return 0;
    }
    if (!ours(st)) {
        refuse_copy(b->block_at, b->path, NOT_OURS);
        return 0;
    }
    int fd = openat(b->dir.fd, b->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refuse_copy(b->block_at, b->path, errno == ELOOP ? NOT_OURS : std::strerror(errno));
        return 0;
    }
    // The file opened must be the one looked at.
    struct stat opened;
    const char *why = nullptr;
    if (fstat(fd, &opened) != 0)
        why = std::strerror(errno);
    else if (!ours(opened) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        why = NOT_OURS;
    else {
        unsigned char bytes[COPY_RECORD_MAX];
        why = read_copy(fd, opened, b, g->erase_size, bytes, record);
    }
    close(fd);
    if (why != nullptr)
        refuse_copy(b->block_at, b->path, why);
    return why == nullptr;
}

// The byte that the interrupted write was putting at `at`: a field's new byte, or `old`.
unsigned char new_byte(const copy_record *record, long at, unsigned char old) {
    for (int i = 0; i < record->count; ++i) {
        const copy_field &f = record->fields[i];
        if (at >= f.at && at < f.at + f.len)
            return f.bytes[at - f.at];
    }
    return old;
}

enum block_state {
    BLOCK_OLD,        // it holds exactly the copy's bytes
    BLOCK_NEW,        // it holds exactly what the write was putting there
    BLOCK_CUT,        // it is as the write, or a put-back of it, can leave it when cut
    BLOCK_WRITTEN,    // it holds something else: it has been written since
    BLOCK_UNREADABLE, // it could not be read (reported)
};

// Holding each 1 bit of `want`: what erasing, or programming towards `want`, leaves.
bool holds_bits(unsigned char now, unsigned char want) {
    return (now & want) == want;
}

// Where an interrupted rewrite or put-back can have left the block: outside the fields
// every byte holds the bits of its old byte; over the fields either every byte holds the
// bits of its old byte (the erase, or a put-back, was under way) or every byte holds the
// bits of its new byte (the write-back was).
block_state block_state_of(int fd, long block_at, uint32_t len, const copy_record *record) {
    const unsigned char *old = flash_block_buffer();
    unsigned char now[256];
    bool same_old = true, same_new = true, fields_old = true, fields_new = true;
    for (uint32_t done = 0; done < len; done += sizeof(now)) {
        uint32_t part = len - done < sizeof(now) ? len - done : sizeof(now);
        long at = block_at + static_cast<long>(done);
        if (!device_read_exactly(fd, at, now, part))
            return BLOCK_UNREADABLE;
        for (uint32_t i = 0; i < part; ++i) {
            unsigned char was = old[done + i];
            unsigned char will = new_byte(record, at + static_cast<long>(i), was);
            same_old = same_old && now[i] == was;
            same_new = same_new && now[i] == will;
            if (will == was && !holds_bits(now[i], was))
                return BLOCK_WRITTEN;
            fields_old = fields_old && holds_bits(now[i], was);
            fields_new = fields_new && holds_bits(now[i], will);
        }
    }
    if (same_old)
        return BLOCK_OLD;
    if (same_new)
        return BLOCK_NEW;
    return fields_old || fields_new ? BLOCK_CUT : BLOCK_WRITTEN;
}

// Finishes the interrupted write whose copy `b` is: puts the old bytes back, or only
// removes the copy when the block holds the old or the new bytes whole.
int put_back(int fd, const flash_geometry *g, block_backup *b) {
    copy_record record;
    if (!load_copy(b, g, &record))
        return 0;
    block_state state = block_state_of(fd, b->block_at, g->erase_size, &record);
    if (state == BLOCK_UNREADABLE)
        return 0;
    if (state == BLOCK_WRITTEN) {
        refuse_copy(b->block_at, b->path, "the block has been written since");
        return 0;
    }
    signal_guard no_signals;
    if (state == BLOCK_NEW) {
        // The write-back was read back whole; only its commit was missing.
        if (!backup_commit(b))
            return 0;
        std::printf("Finished the interrupted write of %s at 0x%04lX; removed %s\n",
                    BOARD_DATA_DEVICE, b->block_at, b->path);
        return 1;
    }
    if (state == BLOCK_CUT &&
        flash_block_replace(fd, g, b->block_at, flash_block_buffer(), nullptr, 0) != REPLACE_DONE) {
        backup_report_kept(b->block_at, b->path);
        return 0;
    }
    std::printf("Put back the old contents of %s at 0x%04lX from %s\n", BOARD_DATA_DEVICE,
                b->block_at, b->path);
    return backup_commit(b);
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

// Removes the temporary copy of a save that was cut short (its block was never erased).
// Something else at its name is left alone and named. Returns 0 when something is left.
int remove_temp(const backup_dir *dir, bool report_failure) {
    char temp[32], path[BACKUP_PATH_MAX];
    temp_name(temp, sizeof(temp));
    struct stat st;
    if (fstatat(dir->fd, temp, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 1;
    backup_dir_join(dir, temp, path, sizeof(path));
    if (!ours(st)) {
        std::printf("Cannot remove %s: %s\n", path, NOT_OURS);
        return 0;
    }
    if (unlinkat(dir->fd, temp, 0) == 0 || errno == ENOENT)
        return 1;
    if (report_failure)
        std::printf("Cannot remove %s: %s\n", path, std::strerror(errno));
    return 0;
}

} // namespace

int backup_save(block_backup *b, long block_at, const unsigned char *bytes, uint32_t len,
                const board_field *fields, int count) {
    if (backup_dir_open(&b->dir, DIR_MAKE) != DIR_OPEN)
        return 0;
    name_copy(b, block_at);
    unsigned char record[COPY_RECORD_MAX];
    size_t record_len = copy_record_make(record, block_at, len, bytes, fields, count);
    int err = save_copy(b, bytes, len, record, record_len);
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

int backup_recover(int fd, const flash_geometry *g, dir_use use) {
    block_backup b;
    dir_result opened = backup_dir_open(&b.dir, use);
    if (opened != DIR_OPEN)
        return opened == DIR_ABSENT;
    int clean = remove_temp(&b.dir, use != DIR_LOOK);
    for (long at = 0; at < static_cast<long>(g->size); at += g->erase_size) {
        name_copy(&b, at);
        if (copy_there(&b) && !put_back(fd, g, &b))
            clean = 0;
    }
    return clean;
}

bool backup_look(const flash_geometry *g, bool report) {
    block_backup b;
    if (backup_dir_open(&b.dir, DIR_LOOK) != DIR_OPEN)
        return false;
    remove_temp(&b.dir, false);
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
