#include "board/block_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args/number.h"
#include "board/copy_binding.h"
#include "board/copy_record.h"
#include "board/device.h"
#include "board/error_text.h"
#include "board/flash_block.h"
#include "board/layout.h"
#include "board/partition_fingerprint.h"
#include "board/signal_guard.h"

static_assert(COPY_RECORD_MAX <= BLOCK_BUFFER_SPARE, "a copy's record fits the block buffer");

// A copy's path in messages: its directory, then its name.
#define COPY_PATH "%s/%s"

namespace {

// One writer at a time holds the exclusive lock, so one temporary name per device suffices.
constexpr const char *TEMP_SUFFIX = ".tmp";

constexpr const char *NOT_OURS = "it is not a regular file of this user";

void copy_name(long block_at, char *out, size_t len) {
    std::snprintf(out, len, "%s-0x%04lX.bin", BOARD_DATA_NAME, block_at);
}

// The device's name and TEMP_SUFFIX, made when the program is compiled.
struct temp_name_text {
    char text[32];
    constexpr temp_name_text() : text() {
        int n = 0;
        for (const char *c = BOARD_DATA_NAME; *c != '\0'; ++c)
            text[n++] = *c;
        for (const char *c = TEMP_SUFFIX; *c != '\0'; ++c)
            text[n++] = *c;
    }
};
constexpr temp_name_text TEMP_NAME;

// Saves the copy: the old bytes (one erase block) with the record of `record` after them,
// in the block buffer's spare room, bound to the file they are saved in, which a rename
// keeps. Written under the temporary name, synced and closed, then renamed to the copy's
// name (never over one) and the directory synced. Returns 0 or an errno value.
int save_copy(block_backup *b, unsigned char *bytes, uint32_t erase_size, copy_record *record) {
    struct stat st;
    if (fstatat(b->dir.fd, b->name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST; // never replace a copy, whatever it is
    const char *temp = TEMP_NAME.text;
    int fd = openat(b->dir.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = copy_binding_of(fd, &record->binding);
    if (err == 0) {
        size_t len = copy_record_make(bytes + erase_size, b->block_at, erase_size, bytes, record);
        err = device_write(fd, 0, bytes, erase_size + len);
    }
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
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

// Prints a line about the copy `b`: `format` takes the device, the block's offset, the copy's
// path and, where it has one, `why`.
void say(const char *format, const block_backup *b, const char *why = nullptr) {
    std::printf(format, BOARD_DATA_DEVICE, b->block_at, BACKUP_DIR_PATH, b->name, why);
}

// Says that the copy directory's entry `name` could not be removed.
void say_not_removed(const char *name, int err) {
    std::printf("Cannot remove " COPY_PATH ": %s\n", BACKUP_DIR_PATH, name, error_text(err));
}

constexpr const char *CANNOT_PUT_BACK = "Cannot put back %s at 0x%04lX from " COPY_PATH ": %s\n";

// Why a copy is not used, beyond what its record says of itself.
constexpr const char *NOT_SAVED_HERE = "it was copied in: move it away, never write it";
// A copy whose witnesses disagree (the partition's other blocks changed since it was saved)
// or that has none (saved by an older version, or on a partition of one erase block): this
// board's or another's, which only its addresses can tell.
constexpr const char *UNPROVED = "nothing proves it is this board's: check its addresses";

// True when `st` is a regular file of the tool's user: only such a file is used, so that a
// FIFO or a device node can neither hang a run nor pass for a copy.
bool ours(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Why a copy whose record checked so is not used, by record_check; null for a good one.
constexpr const char *RECORD_REFUSALS[] = {
    nullptr,
    "it has no record of the write that made it",
    "its record is damaged",
    "it is not a copy of this block",
    "its bytes are damaged",
    NOT_SAVED_HERE,
};
static_assert(sizeof(RECORD_REFUSALS) / sizeof(RECORD_REFUSALS[0]) == RECORD_OTHER_FILE + 1,
              "a refusal for every check");

constexpr const char *CHANGED = "it changed while it was read";

// True when a block of today's flash starts at `block_at`: a copy saved at another erase
// size or on a larger partition fits none.
bool fits_geometry(const flash_geometry *g, long block_at) {
    return flash_geometry_usable(g, false) && block_at % static_cast<long>(g->erase_size) == 0 &&
           block_at < static_cast<long>(g->size);
}

// Reads the copy into the block buffer and its record into `record`; says why and returns 0
// when it cannot be trusted. Its type is looked at before it is opened (opening a device
// node can have effects of its own), so that only a regular file of this user is opened:
// without blocking or following a link, and checked to be the file that was looked at. It
// is read no further than a copy reaches, and must be the very file it was saved in.
int load_copy(const flash_geometry *g, const block_backup *b, copy_record *record) {
    uint32_t erase = g->erase_size;
    struct stat seen, st;
    int fd = -1;
    unsigned char *bytes = flash_block_buffer();
    size_t got = 0;
    int err = 0;
    const char *why;
    if (!fits_geometry(g, b->block_at))
        why = RECORD_REFUSALS[RECORD_OTHER_BLOCK]; // saved at another erase size
    else if (fstatat(b->dir.fd, b->name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        why = error_text(errno);
    else if (!ours(seen))
        why = NOT_OURS;
    else if ((fd = openat(b->dir.fd, b->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) <
                 0 ||
             fstat(fd, &st) != 0)
        why = errno == ELOOP ? CHANGED : error_text(errno);
    else if (!ours(st) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        why = CHANGED;
    else if (st.st_size < static_cast<off_t>(erase) ||
             st.st_size > static_cast<off_t>(erase + COPY_RECORD_MAX))
        why = "it is not a copy of this block";
    else if ((err = read_at(fd, 0, bytes, static_cast<size_t>(st.st_size), &got)) != 0)
        why = error_text(err);
    else if (static_cast<off_t>(got) != st.st_size)
        why = CHANGED;
    else if ((err = copy_binding_of(fd, &record->binding)) != 0)
        why = error_text(err);
    else if ((why = RECORD_REFUSALS[copy_record_check(bytes + erase, got - erase, b->block_at,
                                                      erase, bytes, record)]) == nullptr &&
             static_cast<unsigned long>(record->locked.len) >
                 g->size - static_cast<unsigned long>(record->locked.at))
        why = RECORD_REFUSALS[RECORD_OTHER_BLOCK]; // its locked run ends past the partition
    if (fd >= 0)
        close(fd);
    if (why != nullptr)
        say(CANNOT_PUT_BACK, b, why);
    return why == nullptr;
}

enum block_state {
    BLOCK_OLD,        // it holds exactly the copy's bytes
    BLOCK_NEW,        // it holds exactly what the write was putting there
    BLOCK_OTHER,      // anything else: a cut can leave any bits (a NOR erase first programs
                      // every cell to 0, then raises them unevenly)
    BLOCK_UNREADABLE, // it could not be read (reported)
};

// Whether the block holds the copy's old bytes, or the write's new ones, whole.
block_state block_state_of(int fd, long block_at, uint32_t len, const copy_record *record) {
    const unsigned char *old = flash_block_buffer();
    unsigned char now[256];
    bool is_old = true, is_new = true;
    for (uint32_t done = 0; done < len; done += sizeof(now)) {
        uint32_t part = len - done < sizeof(now) ? len - done : sizeof(now);
        long at = block_at + static_cast<long>(done);
        if (!device_read_exactly(fd, at, now, part))
            return BLOCK_UNREADABLE;
        for (uint32_t i = 0; i < part; ++i) {
            unsigned char was = old[done + i], will = was;
            for (int f = 0; f < record->count; ++f) {
                long from = at + static_cast<long>(i) - record->fields[f].at;
                if (from >= 0 && from < record->fields[f].len)
                    will = record->fields[f].bytes[from];
            }
            is_old = is_old && now[i] == was;
            is_new = is_new && now[i] == will;
        }
        if (!is_old && !is_new)
            return BLOCK_OTHER; // the rest cannot change that: it is put back whole
    }
    return is_old ? BLOCK_OLD : is_new ? BLOCK_NEW : BLOCK_OTHER;
}

// True when the partition outside the block is as it was when the copy was saved, as far as
// its record's fingerprint covers it; says why not, or reports the read that failed, and
// returns false otherwise. `witnessed` tells whether anything beyond the copy's own bytes
// ties it to this board: its file (version 3 on), or a fingerprint that covers some bytes.
bool saved_from_here(int fd, const flash_geometry *g, const block_backup *b,
                     const copy_record *record, bool *witnessed) {
    bool bound = record->version >= RECORD_BOUND;
    bool covers = record->version >= RECORD_FINGERPRINT && fingerprint_covers(g, b->block_at);
    *witnessed = bound || covers;
    uint32_t here = 0;
    if (!covers)
        return true;
    if (!partition_fingerprint(fd, g, b->block_at, &here))
        return false;
    if (here != record->fingerprint)
        say(CANNOT_PUT_BACK, b, UNPROVED);
    return here == record->fingerprint;
}

// Finishes the interrupted write whose copy `b` is: removes the copy when the block holds
// the old or the new bytes whole, and puts the old bytes back otherwise, but only where
// something beyond the copy's bytes proves it this board's. A block the write had found
// locked is locked again, whatever the cut left.
int put_back(int fd, const flash_geometry *g, block_backup *b) {
    copy_record record;
    bool witnessed = false;
    if (!load_copy(g, b, &record) || !saved_from_here(fd, g, b, &record, &witnessed))
        return 0;
    block_state state = block_state_of(fd, b->block_at, g->erase_size, &record);
    if (state == BLOCK_UNREADABLE)
        return 0;
    if (state == BLOCK_OTHER && !witnessed) {
        say(CANNOT_PUT_BACK, b, UNPROVED);
        return 0;
    }
    signal_guard no_signals;
    // The cut may have come after the rewrite's unlock: the run of blocks the write found
    // locked is locked again. A copy that says of none (or an older one, which does not say)
    // keeps what is locked now.
    lock_span locked = record.locked;
    if (locked.len == 0)
        locked = flash_locked_span(fd, g, b->block_at);
    int done = state != BLOCK_OTHER || flash_block_replace(fd, g, b->block_at, flash_block_buffer(),
                                                           nullptr, 0, &locked) == REPLACE_DONE;
    if (!done)
        backup_report_kept(b);
    else if (state == BLOCK_OTHER)
        say("Put back the old contents of %s at 0x%04lX from " COPY_PATH "\n", b);
    done = done && backup_commit(b);
    // The new bytes were read back whole: only the write's commit was missing. Or the cut
    // came before the erase.
    if (done && state != BLOCK_OTHER)
        say(state == BLOCK_NEW
                ? "Finished the interrupted write of %s at 0x%04lX; removed " COPY_PATH "\n"
                : "The interrupted write of %s at 0x%04lX had not changed it; removed " COPY_PATH
                  "\n",
            b);
    // The calibration first: the lock comes back after the block, and a relock that fails is
    // said after what the block holds.
    flash_relock(fd, g, b->block_at, &locked);
    return done;
}

// Removes the temporary copy of a save that was cut short (its block was never erased),
// once the listing shows one: on a file system mounted read-only, unlinking a name that is
// not there fails all the same. A directory there is left, and named. Returns 0 when
// something is left.
int remove_temp(const backup_dir *dir) {
    if (unlinkat(dir->fd, TEMP_NAME.text, 0) == 0 || errno == ENOENT)
        return 1;
    say_not_removed(TEMP_NAME.text, errno);
    return 0;
}

// Names the copy of the block at `block_at`.
void name_copy(block_backup *b, long block_at) {
    b->block_at = block_at;
    copy_name(block_at, b->name, sizeof(b->name));
}

// True when `name` is a copy's of this device, as a save names one: `b` then names that
// copy and its block.
bool names_copy(const char *name, block_backup *b) {
    // The digits follow "mtd5-0x"; a shorter name ends before them, at its NUL.
    const char *c = name;
    for (int skip = text_length(BOARD_DATA_NAME) + 3; skip > 0 && *c != '\0'; --skip)
        ++c;
    unsigned long at = 0;
    for (int digits = 0; digits < 8 && is_hex_digit(*c); ++digits, ++c)
        at = at << 4 | static_cast<unsigned long>(hex_digit_value(*c));
    name_copy(b, static_cast<long>(at));
    return b->block_at >= 0 && std::strcmp(b->name, name) == 0;
}

} // namespace

int backup_save(block_backup *b, int fd, const flash_geometry *g, long block_at,
                unsigned char *bytes, const board_field *fields, int count,
                const lock_span *locked) {
    copy_record record;
    record.version = RECORD_LOCKED_RUN;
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
        say("Cannot save %s at 0x%04lX to " COPY_PATH ": %s\n", b, error_text(err));
        return 0;
    }
    return 1;
}

int backup_commit(block_backup *b) {
    int err = unlinkat(b->dir.fd, b->name, 0) != 0 ? errno : backup_dir_sync(&b->dir);
    if (err != 0) {
        say_not_removed(b->name, err);
        return 0;
    }
    return 1;
}

void backup_report_kept(const block_backup *b) {
    say("Kept the old contents of %s at 0x%04lX in " COPY_PATH "\n", b);
}

int backup_scan(int fd, const flash_geometry *g, dir_use use, bool report) {
    block_backup b;
    dir_result opened = backup_dir_open(&b.dir, use);
    if (opened != DIR_OPEN)
        return opened == DIR_ABSENT ? 0 : -1;
    // A put-back commits by removing its copy: where that cannot be done (a display, on a
    // copy file system mounted read-only), the block is left alone and its copy named. A
    // writer's open has refused such a file system already.
    if (fd >= 0 && use == DIR_LOOK && !backup_dir_writable(&b.dir)) {
        fd = -1;
        report = true;
    }
    // The directory is listed, not probed block by block: a copy saved at another erase size
    // is found too, and the calls do not grow with the partition. Only looking and not
    // naming, the first copy is all a scan needs to find.
    int left = 0;
    bool failed = false;
    dir_listing listing;
    while (const char *name = backup_dir_next(&b.dir, &listing, &failed)) {
        if (std::strcmp(name, TEMP_NAME.text) == 0) {
            left += !remove_temp(&b.dir) && fd >= 0;
            continue;
        }
        if (!names_copy(name, &b))
            continue;
        if (fd >= 0) {
            left += !put_back(fd, g, &b);
            continue;
        }
        ++left;
        if (!report)
            break;
        say("An interrupted write left %s at 0x%04lX unfinished; its old contents are in " COPY_PATH
            "\n",
            &b);
    }
    return failed ? -1 : left;
}
