#include "board/block_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr const char *CANNOT_PUT_BACK = "Cannot put back %s at 0x%04lX from " COPY_PATH ": %s\n";

// Why a copy is not used, beyond what its record says of itself.
constexpr const char *NOT_SAVED_HERE =
    "it is not the file it was saved in: copied here from elsewhere, another board's copy; "
    "move it away, never write it";
constexpr const char *PARTITION_CHANGED =
    "the partition's other blocks changed since it was saved: rewritten by other means, or "
    "another board's copy; compare its addresses with the board's label";
constexpr const char *NO_WITNESS =
    "nothing in it proves that it was saved on this board (an older copy, or a partition of "
    "one erase block); compare its addresses with the board's label";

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
};
static_assert(sizeof(RECORD_REFUSALS) / sizeof(RECORD_REFUSALS[0]) == RECORD_BYTES_BAD + 1,
              "a refusal for every check");

constexpr const char *CHANGED = "it changed while it was read";

// Why a copy whose record checked out, open as `fd`, is not the file it was saved in; null
// when it is, or when its record is too old to say.
const char *binding_refusal(int fd, const copy_record *record) {
    if (record->version < RECORD_BOUND)
        return nullptr;
    copy_binding here;
    int err = copy_binding_of(fd, &here);
    if (err != 0)
        return error_text(err);
    return copy_binding_same(&here, &record->binding) ? nullptr : NOT_SAVED_HERE;
}

// Reads the copy into the block buffer and its record into `record`; says why and returns 0
// when it cannot be trusted. Its type is looked at before it is opened (opening a device
// node can have effects of its own), so that only a regular file of this user is opened:
// without blocking or following a link, and checked to be the file that was looked at. It
// is read no further than a copy reaches, and must be the very file it was saved in.
int load_copy(const block_backup *b, uint32_t erase, copy_record *record) {
    struct stat seen, st;
    int fd = -1;
    unsigned char *bytes = flash_block_buffer();
    size_t got = 0;
    int err = 0;
    const char *why;
    if (fstatat(b->dir.fd, b->name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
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
    else if ((why = RECORD_REFUSALS[copy_record_check(bytes + erase, got - erase, b->block_at,
                                                      erase, bytes, record)]) == nullptr)
        why = binding_refusal(fd, record);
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
    uint32_t span = bound ? FINGERPRINT_SPAN : g->size;
    bool covers = record->version >= RECORD_FINGERPRINT && fingerprint_covers(g, b->block_at, span);
    *witnessed = bound || covers;
    uint32_t here = 0;
    if (!covers)
        return true;
    if (!partition_fingerprint(fd, g, b->block_at, span, &here))
        return false;
    if (here != record->fingerprint)
        say(CANNOT_PUT_BACK, b, PARTITION_CHANGED);
    return here == record->fingerprint;
}

// Finishes the interrupted write whose copy `b` is: removes the copy when the block holds
// the old or the new bytes whole, and puts the old bytes back otherwise, but only where
// something beyond the copy's bytes proves it this board's. A block the write had found
// locked is locked again, whatever the cut left.
int put_back(int fd, const flash_geometry *g, block_backup *b) {
    copy_record record;
    bool witnessed = false;
    if (!load_copy(b, g->erase_size, &record) || !saved_from_here(fd, g, b, &record, &witnessed))
        return 0;
    block_state state = block_state_of(fd, b->block_at, g->erase_size, &record);
    if (state == BLOCK_UNREADABLE)
        return 0;
    if (state == BLOCK_OTHER && !witnessed) {
        say(CANNOT_PUT_BACK, b, NO_WITNESS);
        return 0;
    }
    signal_guard no_signals;
    if (state == BLOCK_OTHER) {
        bool relock = record.was_locked || flash_block_locked(fd, g, b->block_at);
        if (flash_block_replace(fd, g, b->block_at, flash_block_buffer(), nullptr, 0, relock) !=
            REPLACE_DONE) {
            backup_report_kept(b);
            return 0;
        }
        say("Put back the old contents of %s at 0x%04lX from " COPY_PATH "\n", b);
        return backup_commit(b);
    }
    // The cut may have come after the rewrite's unlock: a failed lock is said, and the
    // block's bytes are right all the same.
    if (record.was_locked && !flash_block_locked(fd, g, b->block_at))
        flash_block_lock(fd, g, b->block_at);
    if (!backup_commit(b))
        return 0;
    // The new bytes were read back whole: only the write's commit was missing. Or the cut
    // came before the erase.
    say(state == BLOCK_NEW
            ? "Finished the interrupted write of %s at 0x%04lX; removed " COPY_PATH "\n"
            : "The interrupted write of %s at 0x%04lX had not changed it; removed " COPY_PATH "\n",
        b);
    return 1;
}

bool copy_there(const backup_dir *dir, const char *name) {
    struct stat st;
    return fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Removes the temporary copy of a save that was cut short (its block was never erased);
// a directory there is left, and named. Returns 0 when something is left.
int remove_temp(const backup_dir *dir) {
    // Looked for first: on a file system mounted read-only, unlinking a name that is not
    // there fails all the same.
    if (!copy_there(dir, TEMP_NAME.text) || unlinkat(dir->fd, TEMP_NAME.text, 0) == 0 ||
        errno == ENOENT)
        return 1;
    std::printf("Cannot remove " COPY_PATH ": %s\n", BACKUP_DIR_PATH, TEMP_NAME.text,
                error_text(errno));
    return 0;
}

// Names the copy of the block at `block_at`.
void name_copy(block_backup *b, long block_at) {
    b->block_at = block_at;
    copy_name(block_at, b->name, sizeof(b->name));
}

// The block a copy's name tells of, or -1 for a name that is no copy's of this device.
long block_named(const char *name) {
    constexpr int PREFIX_LEN = text_length(BOARD_DATA_NAME);
    constexpr int MAX_DIGITS = 8; // a 32-bit offset
    if (std::strncmp(name, BOARD_DATA_NAME, PREFIX_LEN) != 0 ||
        std::strncmp(name + PREFIX_LEN, "-0x", 3) != 0)
        return -1;
    unsigned long at = 0;
    int digits = 0;
    for (const char *c = name + PREFIX_LEN + 3; digits < MAX_DIGITS; ++c, ++digits) {
        int value = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
        if (value < 0)
            break;
        at = at << 4 | static_cast<unsigned long>(value);
    }
    char canonical[sizeof(block_backup::name)];
    long block_at = static_cast<long>(at);
    if (block_at < 0)
        return -1;
    copy_name(block_at, canonical, sizeof(canonical));
    return std::strcmp(canonical, name) == 0 ? block_at : -1; // only the names a save makes
}

// The search for the next copy in the listing: the lowest block above `after`.
struct copy_search {
    long after;
    long next; // -1: none yet
};

void note_copy(const char *name, void *context) {
    copy_search *search = static_cast<copy_search *>(context);
    long block_at = block_named(name);
    if (block_at > search->after && (search->next < 0 || block_at < search->next))
        search->next = block_at;
}

// True when a block of today's flash starts at `block_at`: a copy saved at another erase
// size or on a larger partition fits none.
bool fits_geometry(const flash_geometry *g, long block_at) {
    return flash_geometry_usable(g, false) && block_at % static_cast<long>(g->erase_size) == 0 &&
           block_at < static_cast<long>(g->size);
}

// Says that the copy `b` fits no block of today's flash.
void report_misfit(const flash_geometry *g, const block_backup *b) {
    char why[128];
    std::snprintf(why, sizeof(why),
                  "it fits no block of the flash now (erase size 0x%X, size 0x%X): saved at "
                  "another geometry",
                  static_cast<unsigned>(g->erase_size), static_cast<unsigned>(g->size));
    say(CANNOT_PUT_BACK, b, why);
}

} // namespace

int backup_save(block_backup *b, int fd, const flash_geometry *g, long block_at,
                unsigned char *bytes, const board_field *fields, int count, bool was_locked) {
    copy_record record;
    record.version = RECORD_BOUND;
    record.count = count;
    for (int i = 0; i < count; ++i)
        record.fields[i] = fields[i];
    record.was_locked = was_locked;
    if (backup_dir_open(&b->dir, DIR_MAKE) != DIR_OPEN ||
        !partition_fingerprint(fd, g, block_at, FINGERPRINT_SPAN, &record.fingerprint))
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
        std::printf("Cannot remove " COPY_PATH ": %s\n", BACKUP_DIR_PATH, b->name, error_text(err));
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
    int left = remove_temp(&b.dir) || fd < 0 ? 0 : 1;
    // The directory is listed, not probed block by block: a copy saved at another erase size
    // is found too, and the calls do not grow with the partition. Copies are taken in the
    // order of their blocks.
    copy_search search = {-1, -1};
    while (fd >= 0 || report || left == 0) {
        search.next = -1;
        int err = backup_dir_list(&b.dir, note_copy, &search);
        if (err != 0) {
            std::printf("Cannot %s copies of %s in %s: %s\n", use == DIR_LOOK ? "look for" : "keep",
                        BOARD_DATA_DEVICE, BACKUP_DIR_PATH, error_text(err));
            return -1;
        }
        if (search.next < 0)
            break;
        search.after = search.next;
        name_copy(&b, search.next);
        if (fd >= 0 && !fits_geometry(g, b.block_at)) {
            report_misfit(g, &b);
            ++left;
        } else if (fd >= 0) {
            left += !put_back(fd, g, &b);
        } else {
            ++left;
            if (report)
                say("An interrupted write left %s at 0x%04lX unfinished; its old contents are "
                    "in " COPY_PATH "\n",
                    &b);
        }
    }
    return left;
}
