#include "board/block_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args/number.h"
#include "board/copy_binding.h"
#include "board/device.h"
#include "board/error_text.h"
#include "board/flash_block.h"
#include "board/layout.h"
#include "board/partition_fingerprint.h"

static_assert(COPY_RECORD_MAX + STAMP_LEN <= BLOCK_BUFFER_SPARE,
              "a copy's record and its stamp fit the block buffer");

namespace {

// One writer at a time holds the exclusive lock, so one temporary name per device suffices.
constexpr char TEMP_SUFFIX[] = ".tmp";

constexpr const char *NOT_OURS = "it is not a regular file of this user";

} // namespace

const char BACKUP_NOT_SAVED_HERE[] = "it is not the file the tool saved: keep it, and check it by "
                                     "hand";

namespace {

void copy_name(long block_at, char *out, size_t len) {
    std::snprintf(out, len, "%s-0x%04lX.bin", BOARD_DATA_NAME, block_at);
}

// The device's name and TEMP_SUFFIX, made when the program is compiled.
struct temp_name_text {
    char text[text_length(BOARD_DATA_NAME) + sizeof(TEMP_SUFFIX)];
    constexpr temp_name_text() : text() {
        int n = 0;
        for (const char *c = BOARD_DATA_NAME; *c != '\0'; ++c)
            text[n++] = *c;
        for (const char *c = TEMP_SUFFIX; *c != '\0'; ++c)
            text[n++] = *c;
    }
};
constexpr temp_name_text TEMP_NAME;

// Stamps the copy open as `fd`, whose record of `len` bytes is at `record` and at `at` in the
// file, with the change time the kernel gives the file: each write of the stamp changes it,
// so the stamp is written again until the file's ctime is the one it holds (seconds: jffs2
// keeps no finer). Returns 0 or an errno value.
int stamp_copy(int fd, unsigned char *record, size_t len, long at) {
    uint32_t stamped = 0;
    for (int tries = 0; tries < 4; ++tries) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return errno;
        uint32_t now = static_cast<uint32_t>(st.st_ctime);
        if (tries > 0 && now == stamped)
            return 0;
        copy_stamp_make(record, len, now);
        stamped = now;
        int err = device_write(fd, at + static_cast<long>(len), record + len, STAMP_LEN);
        if (err != 0)
            return err;
    }
    return EAGAIN; // the clock moves faster than the file can be written
}

// Saves the copy: the old bytes (one erase block) with the record of `record` after them,
// in the block buffer's spare room, bound to the file they are saved in, which a rename
// keeps. Written under the temporary name and synced, renamed to the copy's name (never over
// one), then stamped once it has that name (ext4 and ubifs change a renamed file's ctime),
// synced and closed, and the directory synced. Returns 0 or an errno value.
int save_copy(block_backup *b, unsigned char *bytes, uint32_t erase_size, copy_record *record) {
    struct stat st;
    if (fstatat(b->dir.fd, b->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST; // never replace a copy, whatever it is
    const char *temp = TEMP_NAME.text;
    int fd = openat(b->dir.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    size_t len = 0;
    int err = copy_binding_of(fd, &record->binding);
    if (err == 0) {
        len = copy_record_make(bytes + erase_size, b->block_at, erase_size, bytes, record);
        err = device_write(fd, 0, bytes, erase_size + len);
    }
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    bool renamed = err == 0 && renameat(b->dir.fd, temp, b->dir.fd, b->name) == 0;
    if (err == 0 && !renamed)
        err = errno;
    if (renamed)
        err = stamp_copy(fd, bytes + erase_size, len, static_cast<long>(erase_size));
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0)
        err = backup_dir_sync(&b->dir);
    b->record_end = static_cast<long>(erase_size + len);
    // Not known to be on storage: the erase must not start. The file is ours, made just now.
    if (err != 0 && err != EEXIST)
        unlinkat(b->dir.fd, renamed ? b->name : temp, 0);
    return err;
}

// Says that the copy directory's entry `name` could not be removed.
void say_not_removed(const char *name, int err) {
    std::printf("Cannot remove " COPY_PATH ": %s\n", BACKUP_DIR_PATH, name, error_text(err));
}

// True when `st` is a regular file of the tool's user: only such a file is used, so that a
// FIFO or a device node can neither hang a run nor pass for a copy.
bool ours(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Why a copy whose record checked so is not used, by record_check; null for a good one.
constexpr const char *RECORD_REFUSALS[] = {
    nullptr,
    "its record is damaged",
    "it is not a copy of this block",
    "its bytes are damaged",
};
// A record of another file is sound: what it proves is the put-back's to weigh.
static_assert(sizeof(RECORD_REFUSALS) / sizeof(RECORD_REFUSALS[0]) == RECORD_OTHER_FILE,
              "a refusal for every check that refuses a copy");

constexpr const char *CHANGED = "it changed while it was read";

// True when a block of today's flash starts at `block_at`: a copy saved at another erase
// size or on a larger partition fits none. A usable erase size is a power of two.
bool fits_geometry(const flash_geometry *g, long block_at) {
    return flash_geometry_usable(g, false) &&
           (block_at & (static_cast<long>(g->erase_size) - 1)) == 0 &&
           block_at < static_cast<long>(g->size);
}

// Names the copy of the block at `block_at`.
void name_copy(block_backup *b, long block_at) {
    b->block_at = block_at;
    copy_name(block_at, b->name, sizeof(b->name));
}

} // namespace

int backup_save(block_backup *b, int fd, const flash_geometry *g, long block_at,
                unsigned char *bytes, const board_field *fields, int count,
                const lock_span *locked) {
    copy_record record;
    record.version = RECORD_STAMPED;
    record.count = count;
    for (int i = 0; i < count; ++i)
        record.fields[i] = fields[i];
    record.locked = *locked;
    if (backup_dir_open(&b->dir, DIR_MAKE) != DIR_OPEN ||
        !partition_fingerprint(fd, g, block_at, &record.fingerprint))
        return 0;
    name_copy(b, block_at);
    int err = save_copy(b, bytes, g->erase_size, &record);
    if (err != 0) {
        backup_say("Cannot save %s at 0x%04lX to " COPY_PATH ": %s\n", b, error_text(err));
        return 0;
    }
    return 1;
}

int backup_commit(block_backup *b) {
    // A cut between the two leaves a copy without its stamp, over a block that holds its old
    // or its new bytes whole: the next run only removes it.
    int fd = openat(b->dir.fd, b->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (b->record_end > 0)
            (void)!ftruncate(fd, b->record_end);
        close(fd);
    }
    int err = unlinkat(b->dir.fd, b->name, 0) != 0 ? errno : backup_dir_sync(&b->dir);
    if (err != 0) {
        say_not_removed(b->name, err);
        return 0;
    }
    return 1;
}

void backup_report_kept(const block_backup *b) {
    backup_say("Kept the old contents of %s at 0x%04lX in " COPY_PATH "\n", b);
}

void backup_say(const char *format, const block_backup *b, const char *why) {
    std::printf(format, BOARD_DATA_DEVICE, b->block_at, BACKUP_DIR_PATH, b->name, why);
}

entry_kind backup_entry_kind(const char *name, block_backup *b) {
    if (std::strcmp(name, TEMP_NAME.text) == 0)
        return ENTRY_TEMP;
    int base = 0;
    while (BOARD_DATA_NAME[base] != '\0' && name[base] == BOARD_DATA_NAME[base])
        ++base;
    if (BOARD_DATA_NAME[base] != '\0' || (name[base] != '-' && name[base] != '.'))
        return ENTRY_OTHER;
    // The digits follow "mtd5-0x"; a shorter name ends before them, at its NUL.
    const char *c = name;
    for (int skip = base + 3; skip > 0 && *c != '\0'; --skip)
        ++c;
    unsigned long at = 0;
    for (int digits = 0; digits < 8 && is_hex_digit(*c); ++digits, ++c)
        at = at << 4 | static_cast<unsigned long>(hex_digit_value(*c));
    name_copy(b, static_cast<long>(at));
    return b->block_at >= 0 && std::strcmp(b->name, name) == 0 ? ENTRY_COPY : ENTRY_ALIKE;
}

int backup_remove_temp(const backup_dir *dir) {
    // Removed once the listing shows it: on a file system mounted read-only, unlinking a
    // name that is not there fails all the same. A display looks twice when it finds a
    // copy: what holds the name is said once a run.
    static bool said = false;
    if (unlinkat(dir->fd, TEMP_NAME.text, 0) == 0 || errno == ENOENT)
        return 1;
    if (!said)
        say_not_removed(TEMP_NAME.text, errno);
    said = true;
    return 0;
}

// Its type is looked at before it is opened (opening a device node can have effects of its
// own), so that only a regular file of this user is opened: without blocking or following a
// link, and checked to be the file that was looked at. It is read no further than a copy
// reaches.
int backup_load(const flash_geometry *g, block_backup *b, copy_record *record, bool *saved_here) {
    uint32_t erase = g->erase_size;
    struct stat seen, st;
    int fd = -1;
    unsigned char *bytes = flash_block_buffer();
    size_t got = 0;
    int err = 0;
    const char *why = nullptr;
    record_check check = RECORD_GOOD;
    if (!fits_geometry(g, b->block_at))
        why = RECORD_REFUSALS[RECORD_OTHER_BLOCK]; // saved at another erase size
    else if (fstatat(b->dir.fd, b->name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        why = error_text(errno);
    else if (!ours(seen))
        why = NOT_OURS;
    else if ((fd = openat(b->dir.fd, b->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) <
                 0 ||
             fstat(fd, &st) != 0)
        why = error_text(errno); // a link put there since the look fails as one (ELOOP)
    else if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        why = CHANGED; // another file than the one looked at
    else if (st.st_size < static_cast<off_t>(erase) ||
             st.st_size > static_cast<off_t>(erase + COPY_RECORD_MAX + STAMP_LEN))
        why = RECORD_REFUSALS[RECORD_OTHER_BLOCK];
    else if ((err = read_at(fd, 0, bytes, static_cast<size_t>(st.st_size), &got)) != 0)
        why = error_text(err);
    else if (static_cast<off_t>(got) != st.st_size)
        why = CHANGED;
    else if ((err = copy_binding_of(fd, &record->binding)) != 0)
        why = error_text(err);
    else if ((check = copy_record_check(bytes + erase, got - erase, b->block_at, erase, bytes,
                                        record)) != RECORD_GOOD &&
             check != RECORD_OTHER_FILE)
        why = RECORD_REFUSALS[check];
    else if (static_cast<unsigned long>(record->locked.len) >
             g->size - static_cast<unsigned long>(record->locked.at))
        why = RECORD_REFUSALS[RECORD_OTHER_BLOCK]; // its locked run ends past the partition
    if (fd >= 0)
        close(fd);
    if (why != nullptr) {
        backup_say(CANNOT_PUT_BACK, b, why);
        return 0;
    }
    // A copy of the file made later, or the file written over, carries another ctime: the
    // kernel sets it at every change. A save cut before its stamp was on storage never
    // erased its block.
    bool stamp_agrees = record->version < RECORD_STAMPED ||
                        (record->stamped && record->stamp == static_cast<uint32_t>(st.st_ctime));
    *saved_here = check == RECORD_GOOD && stamp_agrees;
    b->record_end = static_cast<long>(got) - (record->stamped ? STAMP_LEN : 0);
    return 1;
}
