// A NOR flash simulator on FUSE. It serves one file, "mtd", that behaves like a NOR
// partition behind the kernel's MTD character driver: a write stores old AND new (it can
// only clear bits), MEMERASE runs a NOR chip's embedded erase (it programs every cell of the
// block to 0x00 in steps, raises the cells unevenly in pulses that leave a deterministic
// pseudo-random mix of bits, then verifies, setting what is left to 0xFF, half a block a
// step), MEMGETINFO tells the geometry, and
// MEMLOCK, MEMUNLOCK and MEMISLOCKED keep a lock per block. Faults can be injected, and at
// unmount it leaves the final contents, per-block counts of erases and programmed bytes,
// and the blocks still locked in files for the test to read.
//
//   flashsim --image IN --out OUT --counts COUNTS [OPTION...] MOUNTPOINT
//
// Geometry: --erasesize N, --writesize N (any values: the tool must refuse bad ones).
// Faults: --fail-erase N, --fail-write N (the Nth call fails with EIO), --stuck OFFSET (a
// cell that never changes), --no-program OFFSET (a cell that erases to 0xFF but will not
// program), --read-only (no MTD_WRITEABLE), --locked OFFSET (its block starts locked),
// --all-locked (every block starts locked; MEMISLOCKED then answers as below),
// --unlock-unsupported (the lock ioctls answer EOPNOTSUPP), --fail-lock N (the Nth MEMLOCK
// fails with EIO),
// --deny-write-open (an open for writing fails with EACCES, as mtdchar answers for a
// read-only partition),
// --erase-delay MS with --erase-mark PATH (each erase, halfway through its phase
// --erase-phase preprogram, pulses (the default) or verify, creates PATH and takes MS
// milliseconds), --write-delay MS with --write-mark PATH (each program write stores its
// first half, creates PATH, takes MS milliseconds, then stores the rest), --readback-delay
// MS with --readback-mark PATH (the same for the first read after an erase and a write: a
// rewrite's read-back), --cut PATH (while PATH exists the chip has no power: erases and
// writes change nothing; checked at every step of an erase and between the halves of a
// delayed write, so a test can cut there; a removal in "copies" is lost too).
// --unlock-errno N (MEMUNLOCK fails with errno N), --eintr-read N (the Nth read of the
// partition is interrupted: EINTR), --short-write (each write stores half of what it is
// given, at least one program unit, and says so).
// --no-erase: a device that needs no erasing (MTD_NO_ERASE, such as FRAM), whose writes
// overwrite.
// --plain serves an ordinary file instead (no MTD ioctls, writes overwrite), whose
// --fail-fsync or --fail-close make fsync or close report EIO; with --fsync-einval fsync
// answers EINVAL, as a file system that cannot sync does.
// Beside "mtd" it serves the directory "copies" (copies.h) for the tool's block copies:
// --copies-fail-fsync, --copies-fail-fsyncdir, --copies-fail-fsyncdir-from N,
// --copies-fsyncdir-einval, --copies-fail-unlink, --copies-fail-close, --copies-shrink-on-read,
// --copies-capacity BYTES, --copies-delay MS with --copies-mark PATH, --copies-unlink-delay
// MS with --copies-unlink-mark PATH, --copies-inode-base N (every inode number there is past
// N, as on a file system whose numbers take 64 bits).
// --fail-read N: the Nth read of the partition fails with EIO.
// FLASHSIM_ISLOCKED (islocked.h), MEMISLOCKED with its range: whether every block of it is
// locked; --islocked-errno N makes it fail with errno N (a kernel or driver without it).
// --lock-not-made: MEMLOCK answers 0 and locks nothing; --lock-first-only: it locks the
// range's first block alone; --unlock-whole-only: MEMUNLOCK refuses (EINVAL) a range that
// leaves a locked block outside it, as serial NOR refuses to split its protected range.
#include "copies.h"
#include "islocked.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

const char FILE_NAME[] = "mtd";
const char FILE_PATH[] = "/mtd";

// A NOR chip's embedded erase, step by step: the pre-program, the pulses, the verify.
constexpr unsigned PREPROGRAM_STEPS = 4, PULSE_STEPS = 4, VERIFY_STEPS = 2;
constexpr unsigned ERASE_STEPS = PREPROGRAM_STEPS + PULSE_STEPS + VERIFY_STEPS;

struct block_counts {
    unsigned erases = 0;
    unsigned long programmed = 0;
};

struct flash {
    std::vector<unsigned char> cells;
    uint32_t erase_size = 64 * 1024;
    uint32_t write_size = 1;
    std::string out_path, counts_path;
    std::set<unsigned> fail_erase, fail_write; // 1-based: the Nth call fails with EIO
    std::set<long> stuck;                      // cells that never change
    std::set<long> no_program;                 // cells that erase but never program
    bool read_only = false;                    // MEMGETINFO without MTD_WRITEABLE
    bool no_erase = false;                     // MEMGETINFO with MTD_NO_ERASE; writes overwrite
    bool deny_write_open = false;              // opening for writing fails with EACCES
    bool unlock_unsupported = false, short_write = false, all_locked = false;
    std::set<unsigned> fail_lock; // 1-based, as fail_erase
    bool lock_not_made = false, lock_first_only = false, unlock_whole_only = false;
    int islocked_errno = 0;
    unsigned lock_calls = 0;
    int unlock_errno = 0;
    unsigned eintr_read = 0, read_calls = 0;
    std::set<unsigned> fail_read; // 1-based: the Nth read fails with EIO
    bool plain = false, fail_fsync = false, fail_close = false, fsync_einval = false;
    unsigned erase_delay_ms = 0, write_delay_ms = 0, readback_delay_ms = 0;
    std::string erase_mark, write_mark, readback_mark, cut;
    unsigned erase_mark_step = PREPROGRAM_STEPS + PULSE_STEPS / 2; // steps before the mark
    bool erased_then_written = false; // the next read is a rewrite's read-back
    unsigned erase_calls = 0, write_calls = 0;
    std::vector<block_counts> blocks;
    std::vector<bool> locked;

    size_t block_index(size_t at) const { return erase_size != 0 ? at / erase_size : 0; }
};

flash sim;

bool powered() {
    struct stat st;
    return sim.cut.empty() || stat(sim.cut.c_str(), &st) != 0;
}

void program(size_t from, size_t to, const char *buf, size_t off) {
    for (size_t at = from; at < to; ++at) {
        long cell = static_cast<long>(at);
        if (!sim.stuck.count(cell) && !sim.no_program.count(cell))
            sim.cells[at] &= static_cast<unsigned char>(buf[at - off]);
        sim.blocks[sim.block_index(at)].programmed++;
    }
}

// The bits that pulse `pulse` raises in the cell at `at`: about half of them, the same on
// every run.
unsigned char pulse_bits(uint32_t at, unsigned pulse) {
    uint32_t x = at * 2654435761u ^ (pulse + 1) * 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<unsigned char>(x >> 8);
}

void erase_step(uint32_t from, uint32_t to, unsigned step) {
    uint32_t len = to - from;
    for (uint32_t at = from; at < to; ++at) {
        if (sim.stuck.count(static_cast<long>(at)))
            continue;
        unsigned char &cell = sim.cells[at];
        if (step < PREPROGRAM_STEPS) { // this step's quarter of the block, programmed to 0
            if (uint64_t{at - from} * PREPROGRAM_STEPS / len == step)
                cell = 0x00;
        } else if (step < PREPROGRAM_STEPS + PULSE_STEPS) {
            cell |= pulse_bits(at, step - PREPROGRAM_STEPS);
        } else if (uint64_t{at - from} * VERIFY_STEPS / len ==
                   step - PREPROGRAM_STEPS - PULSE_STEPS) {
            cell = 0xFF;
        }
    }
}

void erase_cells(uint32_t from, uint32_t to, bool paused) {
    for (unsigned step = 0; step < ERASE_STEPS; ++step) {
        if (paused && step == sim.erase_mark_step)
            pause_at(sim.erase_mark, sim.erase_delay_ms);
        if (powered())
            erase_step(from, to, step);
    }
}

int sim_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
    if (copies_path(path))
        return copies_getattr(path, st);
    std::memset(st, 0, sizeof(*st));
    if (std::strcmp(path, "/") == 0) {
        st->st_ino = 1;
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (std::strcmp(path, FILE_PATH) == 0) {
        st->st_ino = 2;
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(sim.cells.size());
    } else {
        return -ENOENT;
    }
    return 0;
}

int sim_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
                enum fuse_readdir_flags) {
    if (copies_path(path))
        return copies_readdir(path, buf, fill);
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, FILE_NAME, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, COPIES_ROOT + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int sim_open(const char *path, struct fuse_file_info *fi) {
    if (copies_path(path))
        return copies_open(path, fi);
    if (std::strcmp(path, FILE_PATH) != 0)
        return -ENOENT;
    if (fi->flags & O_TRUNC)
        return -EPERM;
    if (sim.deny_write_open && (fi->flags & O_ACCMODE) != O_RDONLY)
        return -EACCES;
    fi->direct_io = 1;                            // every read and write reaches the simulator
    fi->fh = (fi->flags & O_ACCMODE) != O_RDONLY; // flush gets no open flags, only this
    return 0;
}

int sim_truncate(const char *path, off_t size, struct fuse_file_info *) {
    return copies_path(path) ? copies_truncate(path, size) : -EPERM;
}

int sim_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *) {
    if (copies_path(path))
        return copies_read(path, buf, size, off);
    if (++sim.read_calls == sim.eintr_read)
        return -EINTR;
    if (sim.fail_read.count(sim.read_calls))
        return -EIO;
    if (off < 0 || static_cast<size_t>(off) >= sim.cells.size())
        return 0;
    if (sim.erased_then_written && !sim.readback_mark.empty()) {
        sim.erased_then_written = false;
        pause_at(sim.readback_mark, sim.readback_delay_ms);
    }
    size_t n = std::min(size, sim.cells.size() - static_cast<size_t>(off));
    std::memcpy(buf, sim.cells.data() + off, n);
    return static_cast<int>(n);
}

int sim_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *) {
    if (copies_path(path))
        return copies_write(path, buf, size, off);
    ++sim.write_calls;
    if (sim.fail_write.count(sim.write_calls))
        return -EIO;
    if (sim.read_only)
        return -EROFS;
    if (off < 0 || static_cast<size_t>(off) + size > sim.cells.size())
        return -ENOSPC;
    if (sim.plain || sim.no_erase) {
        std::memcpy(sim.cells.data() + off, buf, size);
        return static_cast<int>(size);
    }
    // A write size of 0, as of 1: any byte can be programmed.
    size_t unit = std::max<uint32_t>(sim.write_size, 1);
    if (off % unit != 0 || size % unit != 0)
        return -EINVAL;
    if (sim.short_write && size > unit)
        size = std::max<size_t>(unit, size / 2 / unit * unit);
    for (size_t i = 0; i < size; ++i)
        if (sim.locked[sim.block_index(static_cast<size_t>(off) + i)])
            return -EROFS;
    size_t from = static_cast<size_t>(off), half = from + size / 2, to = from + size;
    sim.erased_then_written = sim.erase_calls != 0;
    if (sim.write_delay_ms == 0) {
        if (powered())
            program(from, to, buf, from);
        return static_cast<int>(size);
    }
    if (powered())
        program(from, half, buf, from);
    pause_at(sim.write_mark, sim.write_delay_ms);
    if (powered())
        program(half, to, buf, from);
    return static_cast<int>(size);
}

bool block_range(const erase_info_user *range) {
    return sim.erase_size != 0 && range->start % sim.erase_size == 0 &&
           range->length % sim.erase_size == 0 &&
           static_cast<size_t>(range->start) + range->length <= sim.cells.size();
}

int sim_erase(const erase_info_user *range) {
    ++sim.erase_calls;
    if (sim.fail_erase.count(sim.erase_calls))
        return -EIO;
    if (sim.read_only)
        return -EROFS;
    if (!block_range(range))
        return -EINVAL;
    for (uint32_t b = range->start / sim.erase_size;
         b < (range->start + range->length) / sim.erase_size; ++b)
        if (sim.locked[b])
            return -EROFS;
    for (uint32_t b = range->start / sim.erase_size;
         b < (range->start + range->length) / sim.erase_size; ++b)
        sim.blocks[b].erases++;
    erase_cells(range->start, range->start + range->length,
                sim.erase_delay_ms != 0 || !sim.erase_mark.empty());
    sim.erased_then_written = false;
    return 0;
}

int sim_set_lock(const erase_info_user *range, bool lock) {
    if (sim.unlock_unsupported)
        return -EOPNOTSUPP;
    if (!lock && sim.unlock_errno != 0)
        return -sim.unlock_errno;
    if (lock && sim.fail_lock.count(++sim.lock_calls))
        return -EIO;
    if (!block_range(range))
        return -EINVAL;
    if (lock && sim.lock_not_made)
        return 0;
    if (!lock && sim.unlock_whole_only)
        for (uint32_t b = 0; b < sim.locked.size(); ++b)
            if (sim.locked[b] && (b < range->start / sim.erase_size ||
                                  b >= (range->start + range->length) / sim.erase_size))
                return -EINVAL;
    uint32_t end = (range->start + range->length) / sim.erase_size;
    if (lock && sim.lock_first_only && range->length != 0)
        end = range->start / sim.erase_size + 1;
    for (uint32_t b = range->start / sim.erase_size; b < end; ++b)
        sim.locked[b] = lock;
    return 0;
}

// MEMISLOCKED with its range (FLASHSIM_ISLOCKED): 1 when every block of it is locked, as a
// serial chip answers (one block at a time, as the tool asks, any chip answers the same).
int sim_range_locked(const erase_info_user *range) {
    if (sim.unlock_unsupported)
        return -EOPNOTSUPP;
    if (sim.islocked_errno != 0)
        return -sim.islocked_errno;
    if (!block_range(range) || range->length == 0)
        return -EINVAL;
    for (uint32_t b = range->start / sim.erase_size;
         b < (range->start + range->length) / sim.erase_size; ++b)
        if (!sim.locked[b])
            return 0;
    return 1;
}

// FUSE passes no input for an _IOR ioctl such as MEMISLOCKED, so the range asked about is
// unknown here: the answer is whether any block is locked, true of any block while one alone
// is; with --all-locked, whether every block is, true of any block while all are locked or
// the only ones unlocked are those asked about (a partition locked whole, as a serial chip
// protects it).
int sim_is_locked() {
    if (sim.unlock_unsupported)
        return -EOPNOTSUPP;
    size_t count = static_cast<size_t>(std::count(sim.locked.begin(), sim.locked.end(), true));
    return sim.all_locked ? count == sim.locked.size() : count != 0;
}

int sim_ioctl(const char *, unsigned int cmd, void *, struct fuse_file_info *, unsigned int,
              void *data) {
    if (sim.plain)
        return -ENOTTY;
    switch (cmd) {
    case MEMGETINFO: {
        mtd_info_user info;
        std::memset(&info, 0, sizeof(info));
        info.type = MTD_NORFLASH;
        info.flags = sim.read_only ? 0 : MTD_CAP_NORFLASH | (sim.no_erase ? MTD_NO_ERASE : 0);
        info.size = static_cast<uint32_t>(sim.cells.size());
        info.erasesize = sim.erase_size;
        info.writesize = sim.write_size;
        std::memcpy(data, &info, sizeof(info));
        return 0;
    }
    case MEMERASE:
        return sim_erase(static_cast<const erase_info_user *>(data));
    case MEMUNLOCK:
        return sim_set_lock(static_cast<const erase_info_user *>(data), false);
    case MEMLOCK:
        return sim_set_lock(static_cast<const erase_info_user *>(data), true);
    case MEMISLOCKED:
        return sim_is_locked();
    case FLASHSIM_ISLOCKED:
        return sim_range_locked(static_cast<const erase_info_user *>(data));
    case MEMGETREGIONCOUNT: // uniform: no erase regions
        std::memset(data, 0, sizeof(int));
        return 0;
    default:
        return -ENOTTY;
    }
}

int sim_fsync(const char *path, int, struct fuse_file_info *) {
    if (copies_path(path))
        return copies_fsync();
    return sim.fail_fsync ? -EIO : sim.fsync_einval ? -EINVAL : 0;
}

int sim_fsyncdir(const char *path, int, struct fuse_file_info *) {
    return copies_path(path) ? copies_fsyncdir() : 0;
}

int sim_mkdir(const char *path, mode_t mode) {
    return copies_path(path) ? copies_mkdir(path, mode) : -EACCES;
}

int sim_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    return copies_path(path) ? copies_create(path, mode, fi) : -EACCES;
}

int sim_rename(const char *from, const char *to, unsigned int flags) {
    return copies_path(from) && copies_path(to) ? copies_rename(from, to, flags) : -EACCES;
}

int sim_unlink(const char *path) {
    return copies_path(path) ? copies_unlink(path) : -EACCES;
}

int sim_rmdir(const char *path) {
    return copies_path(path) ? copies_rmdir(path) : -EACCES;
}

int sim_chmod(const char *path, mode_t mode, struct fuse_file_info *) {
    return copies_path(path) ? copies_chmod(path, mode) : -EPERM;
}

int sim_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *) {
    return copies_path(path) ? copies_chown(path, uid, gid) : -EPERM;
}

// Called at close: a file system that writes back late reports its errors here.
int sim_flush(const char *path, struct fuse_file_info *fi) {
    if (copies_path(path))
        return copies.fail_close && fi->fh != 0 ? -EIO : 0;
    return sim.fail_close && fi->fh != 0 ? -EIO : 0;
}

void save(const std::string &path, const void *bytes, size_t len) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes, 1, len, f) != len || std::fclose(f) != 0)
        std::fprintf(stderr, "flashsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

void sim_destroy(void *) {
    save(sim.out_path, sim.cells.data(), sim.cells.size());
    std::string counts;
    char line[128];
    unsigned erases = 0;
    unsigned long programmed = 0;
    for (size_t b = 0; b < sim.blocks.size(); ++b) {
        erases += sim.blocks[b].erases;
        programmed += sim.blocks[b].programmed;
        if (sim.blocks[b].erases || sim.blocks[b].programmed) {
            std::snprintf(line, sizeof(line), "block 0x%06zx erases %u programmed %lu\n",
                          b * sim.erase_size, sim.blocks[b].erases, sim.blocks[b].programmed);
            counts += line;
        }
    }
    for (size_t b = 0; b < sim.locked.size(); ++b)
        if (sim.locked[b]) {
            std::snprintf(line, sizeof(line), "locked 0x%06zx\n", b * sim.erase_size);
            counts += line;
        }
    std::snprintf(line, sizeof(line), "erases %u\nprogrammed %lu\n", erases, programmed);
    counts = line + counts;
    save(sim.counts_path, counts.data(), counts.size());
}

void *sim_init(struct fuse_conn_info *, struct fuse_config *cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    // Inode numbers of its own, that a file keeps from its creation to its removal, as a
    // board's copy file system gives them (copies.h).
    cfg->use_ino = 1;
    return nullptr;
}

bool load(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        sim.cells.insert(sim.cells.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "flashsim: %s\nusage: flashsim --image IN --out OUT --counts COUNTS "
                 "[OPTION...] MOUNTPOINT (options: see the source)\n",
                 why);
    std::exit(2);
}

unsigned long number(const char *text) {
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    if (*text == '\0' || *end != '\0')
        usage("bad number");
    return v;
}

// Halfway through the phase named.
unsigned erase_phase_step(const std::string &phase) {
    if (phase == "preprogram")
        return PREPROGRAM_STEPS / 2;
    if (phase == "pulses")
        return PREPROGRAM_STEPS + PULSE_STEPS / 2;
    if (phase == "verify")
        return PREPROGRAM_STEPS + PULSE_STEPS + VERIFY_STEPS / 2;
    usage("--erase-phase takes preprogram, pulses or verify");
}

} // namespace

int main(int argc, char **argv) {
    std::string image, mountpoint;
    std::vector<unsigned long> locked_at;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (opt.rfind("--", 0) != 0) {
            mountpoint = opt;
            continue;
        }
        bool *flag = opt == "--read-only"                ? &sim.read_only
                     : opt == "--no-erase"               ? &sim.no_erase
                     : opt == "--deny-write-open"        ? &sim.deny_write_open
                     : opt == "--unlock-unsupported"     ? &sim.unlock_unsupported
                     : opt == "--all-locked"             ? &sim.all_locked
                     : opt == "--plain"                  ? &sim.plain
                     : opt == "--fail-fsync"             ? &sim.fail_fsync
                     : opt == "--fsync-einval"           ? &sim.fsync_einval
                     : opt == "--fail-close"             ? &sim.fail_close
                     : opt == "--short-write"            ? &sim.short_write
                     : opt == "--copies-fail-fsync"      ? &copies.fail_fsync
                     : opt == "--copies-fail-fsyncdir"   ? &copies.fail_fsyncdir
                     : opt == "--copies-fsyncdir-einval" ? &copies.fsyncdir_einval
                     : opt == "--copies-fail-unlink"     ? &copies.fail_unlink
                     : opt == "--copies-fail-close"      ? &copies.fail_close
                     : opt == "--copies-shrink-on-read"  ? &copies.shrink_on_read
                     : opt == "--lock-not-made"          ? &sim.lock_not_made
                     : opt == "--lock-first-only"        ? &sim.lock_first_only
                     : opt == "--unlock-whole-only"      ? &sim.unlock_whole_only
                                                         : nullptr;
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        if (value == nullptr)
            usage("missing value");
        ++i;
        if (opt == "--image")
            image = value;
        else if (opt == "--out")
            sim.out_path = value;
        else if (opt == "--counts")
            sim.counts_path = value;
        else if (opt == "--erasesize")
            sim.erase_size = static_cast<uint32_t>(number(value));
        else if (opt == "--writesize")
            sim.write_size = static_cast<uint32_t>(number(value));
        else if (opt == "--fail-erase")
            sim.fail_erase.insert(static_cast<unsigned>(number(value)));
        else if (opt == "--fail-lock")
            sim.fail_lock.insert(static_cast<unsigned>(number(value)));
        else if (opt == "--fail-write")
            sim.fail_write.insert(static_cast<unsigned>(number(value)));
        else if (opt == "--stuck")
            sim.stuck.insert(static_cast<long>(number(value)));
        else if (opt == "--no-program")
            sim.no_program.insert(static_cast<long>(number(value)));
        else if (opt == "--locked")
            locked_at.push_back(number(value));
        else if (opt == "--erase-delay")
            sim.erase_delay_ms = static_cast<unsigned>(number(value));
        else if (opt == "--erase-mark")
            sim.erase_mark = value;
        else if (opt == "--erase-phase")
            sim.erase_mark_step = erase_phase_step(value);
        else if (opt == "--readback-delay")
            sim.readback_delay_ms = static_cast<unsigned>(number(value));
        else if (opt == "--readback-mark")
            sim.readback_mark = value;
        else if (opt == "--copies-unlink-delay")
            copies.unlink_delay_ms = static_cast<unsigned>(number(value));
        else if (opt == "--copies-unlink-mark")
            copies.unlink_mark = value;
        else if (opt == "--write-delay")
            sim.write_delay_ms = static_cast<unsigned>(number(value));
        else if (opt == "--write-mark")
            sim.write_mark = value;
        else if (opt == "--cut")
            sim.cut = value;
        else if (opt == "--islocked-errno")
            sim.islocked_errno = static_cast<int>(number(value));
        else if (opt == "--unlock-errno")
            sim.unlock_errno = static_cast<int>(number(value));
        else if (opt == "--fail-read")
            sim.fail_read.insert(static_cast<unsigned>(number(value)));
        else if (opt == "--copies-fail-fsyncdir-from")
            copies.fail_fsyncdir_from = static_cast<unsigned>(number(value));
        else if (opt == "--eintr-read")
            sim.eintr_read = static_cast<unsigned>(number(value));
        else if (opt == "--copies-capacity")
            copies.capacity = number(value);
        else if (opt == "--copies-inode-base")
            copies.inode_base = static_cast<ino_t>(number(value));
        else if (opt == "--copies-delay")
            copies.delay_ms = static_cast<unsigned>(number(value));
        else if (opt == "--copies-mark")
            copies.mark = value;
        else
            usage("unknown option");
    }
    copies.powered = powered;
    if (image.empty() || sim.out_path.empty() || sim.counts_path.empty() || mountpoint.empty())
        usage("missing argument");
    if (!load(image))
        usage("cannot read the image");
    if (sim.cells.empty())
        usage("the image is empty");
    // Any geometry is served, also one that a real chip could not have.
    size_t block_count = sim.erase_size != 0 ? (sim.cells.size() - 1) / sim.erase_size + 1 : 1;
    sim.blocks.resize(block_count);
    sim.locked.resize(block_count, sim.all_locked);
    for (unsigned long at : locked_at)
        if (at < sim.cells.size())
            sim.locked[sim.block_index(at)] = true;

    struct fuse_operations ops = {};
    ops.getattr = sim_getattr;
    ops.readdir = sim_readdir;
    ops.open = sim_open;
    ops.truncate = sim_truncate;
    ops.read = sim_read;
    ops.write = sim_write;
    ops.ioctl = sim_ioctl;
    ops.fsync = sim_fsync;
    ops.flush = sim_flush;
    ops.fsyncdir = sim_fsyncdir;
    ops.mkdir = sim_mkdir;
    ops.create = sim_create;
    ops.rename = sim_rename;
    ops.unlink = sim_unlink;
    ops.rmdir = sim_rmdir;
    ops.chmod = sim_chmod;
    ops.chown = sim_chown;
    ops.init = sim_init;
    ops.destroy = sim_destroy;

    // Foreground and single-threaded: the test owns the process, and calls stay in order.
    // Other users may use it too (the tests run the tool as one): the server decides.
    std::string mount = mountpoint;
    char *fuse_argv[] = {argv[0],
                         const_cast<char *>("-f"),
                         const_cast<char *>("-s"),
                         const_cast<char *>("-o"),
                         const_cast<char *>("fsname=flashsim,allow_other"),
                         mount.data(),
                         nullptr};
    return fuse_main(6, fuse_argv, &ops, nullptr);
}
