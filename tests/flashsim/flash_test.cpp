// The tool on simulated NOR flash: the partition ends up holding exactly the requested
// bytes, every other byte survives, erases happen only where a bit must be set, and the
// output is what the same run prints on an image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "copy_binding.h"
#include "images.h"
#include "readme.h"
#include "run_tool.h"
#include "tool_under_test.h"

namespace {

struct flash_counts {
    unsigned erases = 0;
    unsigned long programmed = 0;
    std::map<unsigned long, unsigned> erases_at; // block start -> erases
    std::vector<unsigned long> locked;           // blocks locked at the end
};

struct flash_run {
    tool_run run;
    image_bytes after;
    flash_counts counts;
};

flash_counts read_counts(const std::string &path) {
    flash_counts c;
    image_bytes text = read_file(path);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string word;
    while (in >> word) {
        if (word == "erases")
            in >> c.erases;
        else if (word == "programmed")
            in >> c.programmed;
        else if (word == "block") {
            std::string at, e, p;
            unsigned n;
            unsigned long bytes;
            in >> at >> e >> n >> p >> bytes;
            c.erases_at[std::stoul(at, nullptr, 16)] = n;
        } else if (word == "locked") {
            std::string at;
            in >> at;
            c.locked.push_back(std::stoul(at, nullptr, 16));
        }
    }
    return c;
}

void make_dir(const std::string &dir, mode_t mode) {
    ASSERT_EQ(mkdir(dir.c_str(), mode), 0) << dir;
    ASSERT_EQ(chmod(dir.c_str(), mode), 0) << dir; // past the umask
}

class Flash : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(FLASHSIM_BINARY).empty())
            GTEST_SKIP() << FLASHSIM_MISSING;
        if (!boardmac_runner().empty())
            GTEST_SKIP() << "the tool runs under " << boardmac_runner()
                         << ", and qemu-user does not pass the MTD ioctls through to the "
                            "simulator, so a board binary would take the image path";
        // Each test keeps its block copies apart, in a directory of its own that stands in
        // for the tool's (bound over it in the run's private mount namespace), and can
        // look at what is left there.
        backup_dir = scratch_dir();
        make_dir(backup_dir + "/boardmac", 0700);
        next_copies = backup_dir + "/boardmac";
    }

    // `text` with @COPY@ the copy of the block at 0x1000, @ECHO@ the echo lines of the wifi0
    // write and @NEW@ its confirmations.
    std::string expand(const std::string &text) const;

    // Where the copy of the block at `block_at` is kept during the test.
    std::string backup_path(unsigned block_at) const {
        return backup_dir + "/boardmac/" + copy_name(block_at);
    }

    // The same copy's path as the tool names it.
    static std::string printed_path(unsigned block_at) {
        return std::string(BOARDMAC_COPY_DIR) + "/" + copy_name(block_at);
    }

    static std::string copy_name(unsigned block_at) {
        char name[32];
        std::snprintf(name, sizeof(name), "mtd5-0x%04X.bin", block_at);
        return name;
    }

    bool backup_left(unsigned block_at) const {
        struct stat st;
        return lstat(backup_path(block_at).c_str(), &st) == 0;
    }

    // Runs boardmac once with `before` on a simulated chip of the given geometry.
    flash_run on_flash(const image_bytes &before, std::vector<std::string> sim_options,
                       const std::vector<std::string> &args) {
        return on_flash_command(before, sim_options, boardmac_command(args));
    }

    // Gives the next run the simulator's own "copies" directory as the tool's, with the
    // faults the simulator options choose. Returns the directory as the tool sees it.
    std::string copies_on_simulator() {
        pending_work = scratch_dir();
        next_copies = pending_work + "/mnt/copies";
        return BOARDMAC_COPY_DIR;
    }

    // The next run's lock ioctls go through tests/shims/lock_ranges.c, so that the simulator
    // answers MEMISLOCKED for each range the tool asks about; the file returned lists them.
    std::string seeing_locks() {
        lock_log = scratch_dir() + "/locks.txt";
        return lock_log;
    }

    flash_run on_flash_command(const image_bytes &before, std::vector<std::string> sim_options,
                               std::vector<std::string> command) {
        if (!lock_log.empty()) {
            const char *asan = std::getenv("ASAN_OPTIONS");
            command.insert(command.begin(),
                           {"env", std::string("LD_PRELOAD=") + LOCK_RANGES_SHIM,
                            "LOCK_RANGES=" + lock_log,
                            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                ":verify_asan_link_order=0"});
            lock_log.clear();
        }
        std::string work = pending_work.empty() ? scratch_dir() : pending_work;
        pending_work.clear();
        write_file(work + "/image.bin", before);
        std::vector<std::string> full{ON_FLASH_SCRIPT, FLASHSIM_BINARY, work,
                                      "--copies",      next_copies,     BOARDMAC_COPY_DIR};
        if (!copies_parent.empty())
            full.insert(full.end(), {"--copies-parent", copies_parent});
        if (copies_read_only)
            full.push_back("--copies-read-only");
        if (copies_dir_read_only)
            full.push_back("--copies-dir-read-only");
        next_copies = backup_dir + "/boardmac";
        copies_parent.clear();
        copies_read_only = false;
        copies_dir_read_only = false;
        full.insert(full.end(), sim_options.begin(), sim_options.end());
        full.push_back("--");
        full.insert(full.end(), command.begin(), command.end());
        flash_run r;
        r.run = run_captured(full);
        if (r.run.status == NO_NAMESPACE) {
            skipped = true;
            return r;
        }
        r.after = read_file(work + "/out.bin");
        r.counts = read_counts(work + "/counts.txt");
        return r;
    }

    // The same run on a plain image: the flash run matches it in stdout and final bytes,
    // and both wrote.
    void expect_as_on_image(const flash_run &r, const image_bytes &before,
                            const std::vector<std::string> &args) {
        std::string path = scratch_dir() + "/mtd5.img";
        write_file(path, before);
        tool_run on_file = run_on_image({path}, args);
        image_bytes image_after = read_file(path);
        EXPECT_EQ(r.run.out, on_file.out);
        EXPECT_EQ(r.run.status, 1);
        EXPECT_TRUE(r.after == image_after) << describe_difference(image_after, r.after);
    }

    // A shell running `script`, which starts the tool (and its emulator) as "$0" "$@".
    static std::vector<std::string> shell_with_tool(const std::string &script,
                                                    const std::vector<std::string> &args) {
        std::vector<std::string> command = {"/bin/sh", "-c", script};
        std::vector<std::string> tool = boardmac_command(args);
        command.insert(command.end(), tool.begin(), tool.end());
        return command;
    }

    bool skipped = false;
    std::string backup_dir;            // holds boardmac/, the tool's copy directory by default
    std::string next_copies;           // what stands in for the copy directory in the next run
    std::string copies_parent;         // MODE:UID of the copy directory's parent, if not the host's
    bool copies_read_only = false;     // the copy directory and its parent mounted read-only
    bool copies_dir_read_only = false; // the copy directory alone mounted read-only
    std::string pending_work;
    std::string lock_log; // where the next run's lock ioctls are listed, if anywhere
};

#define SKIP_IF_NO_SIMULATOR()                                                                     \
    if (skipped)                                                                                   \
    GTEST_SKIP() << "the flash simulator cannot be mounted here (it needs root and /dev/fuse)"

const std::vector<std::string> SIZE_4K = {"--erasesize", "4096"};
const std::vector<std::string> SIZE_64K = {"--erasesize", "65536"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> WIFI0_NEW = {"-i", "2", "-m", "0A:1B:2C:00:00:02", "-f", "3"};
const std::string WIFI0_NEW_OUT = "wmac0.MAC[0]=0a\nwmac0.MAC[1]=1b\nwmac0.MAC[2]=2c\n"
                                  "wmac0.MAC[3]=00\nwmac0.MAC[4]=00\nwmac0.MAC[5]=02\n"
                                  "wifi0 Hardware Address:0A:1B:2C:00:00:02\nwifi0 OpFlag:0x03\n";
// Its echo lines alone, which a run that fails prints before its failure.
const std::string WIFI0_ECHOES = WIFI0_NEW_OUT.substr(0, WIFI0_NEW_OUT.find("wifi0 Hardware"));

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string Flash::expand(const std::string &text) const {
    std::string out = replaced(text, "@COPY@", printed_path(0x1000));
    out = replaced(out, "@ECHO@", WIFI0_ECHOES);
    return replaced(out, "@NEW@", WIFI0_NEW_OUT.substr(WIFI0_ECHOES.size()));
}

image_bytes wifi0_new(image_bytes img) {
    img = patched(img, 0x1002, {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x02});
    img = patched(img, 0x1008, label_field());
    return patched(img, 0x1021, {0x03});
}

// Bytes a write puts at `at`.
struct new_field {
    unsigned at;
    std::vector<unsigned char> bytes;
};

// The fields of the wifi0 write WIFI0_NEW.
std::vector<new_field> wifi0_fields() {
    return {{0x1002, {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x02}}, {0x1008, label_field()}, {0x1021, {3}}};
}

void put_big_endian(image_bytes &out, unsigned long value, int len) {
    for (int i = len - 1; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint32_t crc_of(const image_bytes &bytes, size_t len) {
    return ::crc_of(bytes, 0, len);
}

constexpr long long NO_FINGERPRINT = -1;

// A run of locked blocks, as a record keeps it: its offset and length (0: none).
struct locked_run {
    unsigned at = 0, len = 0;
};

// What a copy's record holds beyond its write, by version: nothing (1, as copies were first
// saved), the partition's fingerprint (2), and also whether the block was locked and the
// file it sits in (3; `plant` fills in the file), and the run of locked blocks around it in
// place of that flag (4, as every run saves them now).
struct record_tail {
    unsigned version = 1;
    long long fingerprint = NO_FINGERPRINT;
    locked_run locked;
};

// A block's copy as a rewrite saves it, laid out here as docs/journal.md describes it: the old
// bytes, then the record of the write (`erase_size` 0: the old bytes' length) and its tail.
image_bytes journal_copy(const image_bytes &old_block, unsigned block_at,
                         const std::vector<new_field> &fields, const std::string &device = "mtd5",
                         unsigned erase_size = 0, record_tail tail = {}) {
    image_bytes record = {'B', 'M', 'C', 'P'};
    put_big_endian(record, tail.version, 2);
    put_big_endian(record, 0, 2); // its length, once known
    std::string name = device;
    name.resize(16, '\0');
    record.insert(record.end(), name.begin(), name.end());
    put_big_endian(record, block_at, 4);
    put_big_endian(record, erase_size != 0 ? erase_size : old_block.size(), 4);
    put_big_endian(record, crc_of(old_block, old_block.size()), 4);
    put_big_endian(record, fields.size(), 2);
    for (const new_field &f : fields) {
        put_big_endian(record, f.at, 4);
        put_big_endian(record, f.bytes.size(), 2);
        record.insert(record.end(), f.bytes.begin(), f.bytes.end());
    }
    if (tail.version >= 2)
        put_big_endian(record, static_cast<unsigned long>(tail.fingerprint), 4);
    if (tail.version >= 4) {
        put_big_endian(record, tail.locked.at, 4);
        put_big_endian(record, tail.locked.len, 4);
    } else if (tail.version == 3) {
        put_big_endian(record, tail.locked.len != 0 ? 1 : 0, 2);
    }
    if (tail.version >= 3)
        record.insert(record.end(), 16, 0x00); // the file's binding, once it is made
    size_t len = record.size() + 4;
    record[6] = static_cast<unsigned char>(len >> 8);
    record[7] = static_cast<unsigned char>(len);
    put_big_endian(record, crc_of(record, record.size()), 4);
    image_bytes copy = old_block;
    copy.insert(copy.end(), record.begin(), record.end());
    return copy;
}

// The fingerprint of `partition` outside the `len`-byte block at `block_at`: the CRC-32 of
// its first `span` bytes but the block's.
uint32_t fingerprint_of(const image_bytes &partition, unsigned block_at, unsigned len,
                        size_t span) {
    size_t end = std::min(span, partition.size());
    image_bytes outside(partition.begin(), partition.begin() + std::min<size_t>(block_at, end));
    if (block_at + len < end)
        outside.insert(outside.end(), partition.begin() + block_at + len, partition.begin() + end);
    return crc_of(outside, outside.size());
}

// The copy of the `len`-byte block at `block_at` of `partition` that a rewrite of `fields`
// saves: its record's fingerprint covers the partition's first 64 KiB outside the block.
// A version 2 copy's covers the whole partition.
image_bytes board_copy(const image_bytes &partition, unsigned block_at, unsigned len,
                       const std::vector<new_field> &fields, unsigned version = 5,
                       locked_run locked = {}) {
    size_t span = version >= 3 ? 0x10000 : partition.size();
    return journal_copy(
        image_bytes(partition.begin() + block_at, partition.begin() + block_at + len), block_at,
        fields, "mtd5", 0,
        record_tail{version, fingerprint_of(partition, block_at, len, span), locked});
}

// Plants `copy` of a block of `len` bytes at `path` as the tool saves one: a new file, to
// which a record of version 3 on is bound.
void plant(const std::string &path, const image_bytes &copy, size_t len = 0x1000) {
    std::string unbound = scratch_dir() + "/copy";
    write_file(unbound, copy);
    tool_run r = run_captured({PLANT_COPY_BINARY, unbound, path, std::to_string(len)});
    ASSERT_EQ(r.status, 0) << path << ": " << r.out;
}

// `copy` bound to the file at `path`, and stamped as it is now, as the tool saved it there.
image_bytes bound_to(const std::string &path, image_bytes copy, size_t len = 0x1000) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        bind_copy(copy, len, fd);
        copy = stamped_as(copy, len, fd);
        close(fd);
    }
    return copy;
}

// A shell command that plants the copy in the file `from` at `to`, as `plant` does, inside
// a run's namespace; with `high` 0 or more, bound as if the file's inode number had those
// high 32 bits.
std::string plant_command(const std::string &from, const std::string &to, size_t len = 0x1000,
                          long long high = -1) {
    return std::string("'") + PLANT_COPY_BINARY + "' '" + from + "' '" + to + "' " +
           std::to_string(len) + (high >= 0 ? " " + std::to_string(high) : "");
}

// The `len` bytes of the block at `at`.
image_bytes old_block_of(const image_bytes &img, unsigned at = 0x1000, unsigned len = 0x1000) {
    return image_bytes(img.begin() + at, img.begin() + at + len);
}

// The run printed the wifi0 confirmations, succeeded, and left `before` with exactly the
// wifi0 fields changed.
void expect_wifi0_written(const flash_run &r, const image_bytes &before) {
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT);
    EXPECT_EQ(r.run.status, 1);
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
}

// Every case: the flash run matches the image run, in stdout, status and final bytes.
struct geometry_case {
    const char *name;
    std::vector<std::string> sim;
};

void PrintTo(const geometry_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashGeometry : public Flash, public ::testing::WithParamInterface<geometry_case> {};

TEST_P(FlashGeometry, FirstProvisioningNeedsNoErase) {
    flash_run r = on_flash(erased_image(), GetParam().sim, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, erased_image());
    EXPECT_EQ(r.counts.erases, 0u);
    EXPECT_EQ(r.counts.programmed, 27u) << "address, label and flags programmed in place";
}

TEST_P(FlashGeometry, ReprovisioningErasesOnceAndKeepsCalibration) {
    // The provisioned radio holds ...:20, flags 0x02; ...:02 and 0x03 need bits set.
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, GetParam().sim, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_as_on_image(r, before, WIFI0_NEW);
    expect_wifi0_written(r, before);
    EXPECT_EQ(r.counts.erases, 1u);
    unsigned long block = GetParam().sim[1] == "4096" ? 0x1000 : 0x0000;
    EXPECT_EQ(r.counts.erases_at[block], 1u) << "the erase hit the radio's block";

    flash_run shown = on_flash(r.after, GetParam().sim, {"-i", "2"});
    EXPECT_EQ(shown.run.out, "No MAC Address\nWiFi0 HW Address:0A:1B:2C:00:00:02\tOpFlag:0x03\n");
    EXPECT_EQ(shown.counts.programmed, 0u);
}

TEST_P(FlashGeometry, SameBytesAgainTouchNothing) {
    image_bytes before = wifi0_new(provisioned_image());
    flash_run r = on_flash(before, GetParam().sim, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_EQ(r.counts.erases, 0u);
    EXPECT_EQ(r.counts.programmed, 0u);
}

TEST_P(FlashGeometry, WiredPortRewriteKeepsItsNeighbours) {
    // eth1 shares its block with eth0 (and, on a 64 KiB chip, with both radios).
    std::vector<std::string> args = {"-i", "1", "-m", "0A1B2C0000FF"};
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, GetParam().sim, args);
    SKIP_IF_NO_SIMULATOR();
    expect_as_on_image(r, before, args);
    EXPECT_EQ(r.counts.erases, 1u);
    EXPECT_EQ(r.counts.erases_at[0x0000], 1u);
}

INSTANTIATE_TEST_SUITE_P(EraseSizes, FlashGeometry,
                         ::testing::Values(geometry_case{"erase_4k", SIZE_4K},
                                           geometry_case{"erase_64k", SIZE_64K}),
                         [](const ::testing::TestParamInfo<geometry_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Flash, ClearingBitsOnWideWritesStillRewritesTheBlock) {
    // Programming units of 16 bytes cannot take a 6-byte write in place.
    flash_run r = on_flash(erased_image(), with(SIZE_4K, {"--writesize", "16"}), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, erased_image());
    EXPECT_EQ(r.counts.erases, 1u);
    EXPECT_EQ(r.counts.erases_at[0x1000], 1u);
}

// After an erase every byte reads 0xFF: a rewrite programs only what holds something else,
// in whole program units. On a board's mostly erased partition that is a fraction of it.
struct floor_case {
    const char *name;
    std::vector<std::string> sim;
    unsigned long programmed; // the wired addresses and both radios' blocks, rounded up
};

void PrintTo(const floor_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashFloor : public Flash, public ::testing::WithParamInterface<floor_case> {};

TEST_P(FlashFloor, RewriteProgramsOnlyWhatTheEraseLeftWrong) {
    image_bytes before = realistic_image();
    flash_run r = on_flash(before, GetParam().sim, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    EXPECT_EQ(r.counts.erases, 1u);
    EXPECT_EQ(r.counts.programmed, GetParam().programmed);
}

INSTANTIATE_TEST_SUITE_P(
    Realistic, FlashFloor,
    ::testing::Values(floor_case{"bytes", SIZE_64K, 12 + 2 * RADIO_CALIBRATION_LEN},
                      floor_case{"units_of_16", with(SIZE_64K, {"--writesize", "16"}),
                                 16 + 2 * RADIO_CALIBRATION_LEN}),
    [](const ::testing::TestParamInfo<floor_case> &info) { return std::string(info.param.name); });

TEST_F(Flash, WithoutFlagsTheStoredFlagsByteStays) {
    std::vector<std::string> args = {"-i", "3", "-m", "0A1B2C000077"};
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, SIZE_4K, args);
    SKIP_IF_NO_SIMULATOR();
    expect_as_on_image(r, before, args);
    EXPECT_EQ(r.after[0x5021], 0x01);
    EXPECT_EQ(r.counts.erases_at[0x5000], 1u);
}

// Injected faults: each is reported with its place, ends with status 0, and damages
// nothing without saying so. Once a block has been erased, its old bytes stay in a file
// named in the output.
struct fault_case {
    const char *name;
    bool erased_before; // first provisioning of an erased chip, else a provisioned one
    std::vector<std::string> sim;
    std::string last_line; // what the run ends with, after the echo lines
    int status;
    unsigned erases;
    bool block_lost; // the radio's 4 KiB block could not be written back
    bool kept;       // the block's old bytes stay in the backup directory
};

void PrintTo(const fault_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashFault : public Flash, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FlashFault, Case) {
    const fault_case &c = GetParam();
    image_bytes before = c.erased_before ? erased_image() : provisioned_image();
    flash_run r = on_flash(before, with(SIZE_4K, c.sim), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    const std::string &echoes = WIFI0_ECHOES;
    std::string kept_line =
        "Kept the old contents of /dev/mtd5 at 0x1000 in " + printed_path(0x1000) + "\n";
    EXPECT_EQ(r.run.out,
              c.status == 1 ? WIFI0_NEW_OUT : echoes + c.last_line + (c.kept ? kept_line : ""));
    EXPECT_EQ(r.run.status, c.status);
    EXPECT_EQ(r.counts.erases, c.erases);

    image_bytes want = c.status == 1 ? wifi0_new(before) : before;
    if (c.block_lost) {
        // Outside the block that failed, nothing moved.
        image_bytes outside = r.after;
        std::copy(want.begin() + 0x1000, want.begin() + 0x2000, outside.begin() + 0x1000);
        EXPECT_TRUE(outside == want) << describe_difference(want, outside);
    } else {
        EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    }
    if (c.kept) {
        // The old bytes and the record of this write, byte for byte.
        image_bytes want_copy =
            bound_to(backup_path(0x1000), board_copy(before, 0x1000, 0x1000, wifi0_fields()));
        image_bytes copy = read_file(backup_path(0x1000));
        EXPECT_TRUE(copy == want_copy) << describe_difference(want_copy, copy);
        struct stat st;
        ASSERT_EQ(stat(backup_path(0x1000).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "calibration data is for root's eyes only";
    } else {
        EXPECT_FALSE(backup_left(0x1000)) << "no copy is left behind";
    }
}

const std::string EIO_TEXT = "Input/output error";

INSTANTIATE_TEST_SUITE_P(
    Injected, FlashFault,
    ::testing::Values(
        // A failed erase may have cleared part of the block on a real chip.
        fault_case{"erase_fails",
                   false,
                   {"--fail-erase", "1"},
                   "Cannot erase /dev/mtd5 at 0x1000: " + EIO_TEXT + "\n",
                   0,
                   0,
                   false,
                   true},
        fault_case{"write_back_fails_once", false, {"--fail-write", "1"}, "", 1, 2, false, false},
        fault_case{"write_back_fails_twice",
                   false,
                   {"--fail-write", "1", "--fail-write", "2"},
                   "Cannot write /dev/mtd5 at 0x1000: " + EIO_TEXT + "\n",
                   0,
                   2,
                   true,
                   true},
        fault_case{"second_erase_fails",
                   false,
                   {"--fail-write", "1", "--fail-erase", "2"},
                   "Cannot erase /dev/mtd5 at 0x1000: " + EIO_TEXT + "\n",
                   0,
                   1,
                   true,
                   true},
        // The address's last byte holds 0x20 and cannot become 0x02.
        fault_case{"stuck_byte",
                   false,
                   {"--stuck", "0x1007"},
                   "Verify failed on /dev/mtd5 at 0x1002\n",
                   0,
                   1,
                   true,
                   true},
        // A calibration byte that will not program after the erase: only the read-back
        // of the whole block sees it.
        fault_case{"calibration_byte_will_not_program",
                   false,
                   {"--no-program", "0x1100"},
                   "Verify failed on /dev/mtd5 at 0x1000\n",
                   0,
                   1,
                   true,
                   true},
        // First provisioning programs in place; its read-back catches the dead cell.
        fault_case{"in_place_byte_will_not_program",
                   true,
                   {"--no-program", "0x1003"},
                   "Verify failed on /dev/mtd5 at 0x1002\n",
                   0,
                   0,
                   true,
                   false},
        fault_case{"unlock_unsupported", false, {"--unlock-unsupported"}, "", 1, 1, false, false},
        // ENOTTY: a driver without the lock ioctls.
        fault_case{"unlock_not_a_tty", false, {"--unlock-errno", "25"}, "", 1, 1, false, false},
        // The block was never erased: its copy goes. A write-protect pin answers EPERM.
        fault_case{"unlock_fails",
                   false,
                   {"--unlock-errno", "5"},
                   "Cannot unlock /dev/mtd5 at 0x1000: " + EIO_TEXT + "\n",
                   0,
                   0,
                   false,
                   false},
        fault_case{"unlock_refused",
                   false,
                   {"--unlock-errno", "1"},
                   "Cannot unlock /dev/mtd5 at 0x1000: Operation not permitted\n",
                   0,
                   0,
                   false,
                   false},
        // A chip that refuses the unlock of an unlocked block says only that.
        fault_case{"unlock_invalid",
                   false,
                   {"--unlock-errno", "22"},
                   "Cannot unlock /dev/mtd5 at 0x1000: Invalid argument\n",
                   0,
                   0,
                   false,
                   false},
        // A locked one that no range of the partition around it unlocks: the chip's refusal.
        fault_case{"locked_range_refused",
                   false,
                   {"--unlock-errno", "22", "--locked", "0x1000"},
                   "Cannot unlock /dev/mtd5 at 0x1000: Invalid argument\n",
                   0,
                   0,
                   false,
                   false},
        fault_case{"not_writeable",
                   false,
                   {"--read-only"},
                   "Cannot write /dev/mtd5 at 0x1002: Read-only file system\n",
                   0,
                   0,
                   false,
                   false}),
    [](const ::testing::TestParamInfo<fault_case> &info) { return std::string(info.param.name); });

// A copy directory the tool cannot trust, or a copy that cannot be put back, stops a write
// before anything is erased or programmed, and a display shows the address all the same;
// whatever is there is left as it was. No run hangs on what it finds.
struct obstacle_case {
    const char *name;
    // Prepares the obstacle in the test's copy directory (`dir`, whose copy of the block at
    // 0x1000 is `copy`); returns the line a write ends with, where @DIR@, @PARENT@ and
    // @COPY@ stand for the copy directory, its parent and the copy, as the tool names them.
    std::string (*prepare)(const std::string &dir, const std::string &copy);
    const char *parent = ""; // MODE:UID of the copy directory's parent, when not the host's
};

void PrintTo(const obstacle_case &c, std::ostream *os) {
    *os << c.name;
}

const std::string NO_COPIES = "Cannot keep copies of /dev/mtd5 in @DIR@: ";
const std::string SHOW_LINE = "No MAC Address\n";
const std::string PUT_BACK = "Put back the old contents of /dev/mtd5 at 0x1000 from @COPY@\n";
const std::string OLD_WIFI0 = "WiFi0 HW Address:02:00:00:00:00:20\tOpFlag:0x02\n";
const std::string ERASED_WIFI0 = "WiFi0 HW Address:FF:FF:FF:FF:FF:FF\tOpFlag:0xFF\n";
const std::string NEW_WIFI0 = "WiFi0 HW Address:0A:1B:2C:00:00:02\tOpFlag:0x03\n";
const std::string NO_PUT_BACK = "Cannot put back /dev/mtd5 at 0x1000 from @COPY@: ";
const std::string NOT_OURS = "it is not a regular file of this user";
const std::string NOT_SAVED_HERE =
    "it is not the file the tool saved: keep it, and check it by hand";
// What a display says before an address that it read from a block it could not put right.
const std::string TORN = "The address shown may be as an interrupted write left it\n";
// An entry named like a copy of the device, but not as a save names one: its name goes
// between the two.
const std::string MISNAMED = "Cannot put back /dev/mtd5 from @DIR@/";
const std::string MISNAMED_WHY = ": it is not named as the tool names a copy: check it by hand";
// A copy whose witnesses disagree, or that has none.
const std::string UNPROVED = "nothing proves it is this board's: check its addresses";
const std::string WAITING = "Waiting for another run on /dev/mtd5\n";

// `out` without the line of a run that had to wait for another, where timing decides.
std::string without_waiting(std::string out) {
    size_t at = out.find(WAITING);
    return at == std::string::npos ? out : out.erase(at, WAITING.size());
}

// The provisioned board's wifi0 block, saved as the wifi0 write saves it.
image_bytes wifi0_copy() {
    return board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields());
}

const obstacle_case OBSTACLES[] = {
    {"directory_is_a_link",
     [](const std::string &dir, const std::string &) {
         EXPECT_EQ(rmdir(dir.c_str()), 0);
         EXPECT_EQ(symlink(scratch_dir().c_str(), dir.c_str()), 0);
         return NO_COPIES + "@DIR@ is a link";
     }},
    {"directory_of_another_user",
     [](const std::string &dir, const std::string &) {
         EXPECT_EQ(chown(dir.c_str(), 4321, 4321), 0);
         return NO_COPIES + "@DIR@ is another user's";
     }},
    {"directory_writable_by_its_group",
     [](const std::string &dir, const std::string &) {
         EXPECT_EQ(chmod(dir.c_str(), 0770), 0);
         return NO_COPIES + "@DIR@ is writable by its group";
     }},
    // Whoever may rename entries of a directory on the path can hide the journal, or swap it.
    {"parent_writable_by_others",
     [](const std::string &, const std::string &) {
         return NO_COPIES + "@PARENT@ is writable by others";
     },
     "777:0"},
    {"parent_writable_by_its_group",
     [](const std::string &, const std::string &) {
         return NO_COPIES + "@PARENT@ is writable by its group";
     },
     "775:0"},
    {"parent_of_another_user",
     [](const std::string &, const std::string &) {
         return NO_COPIES + "@PARENT@ is another user's";
     },
     "1777:4321"},
    // The sticky exception covers only the directories above the copy directory: there
    // anyone could plant a copy of their own.
    {"directory_sticky_and_writable_by_others",
     [](const std::string &dir, const std::string &) {
         EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
         return NO_COPIES + "@DIR@ is writable by others";
     }},
    {"directory_is_a_file",
     [](const std::string &dir, const std::string &) {
         EXPECT_EQ(rmdir(dir.c_str()), 0);
         write_file(dir, image_bytes(16, 0x00));
         return NO_COPIES + "@DIR@ is not a directory";
     }},
    // Opened without blocking, a FIFO on the path cannot hold the run.
    {"directory_is_a_fifo",
     [](const std::string &dir, const std::string &) {
         EXPECT_EQ(rmdir(dir.c_str()), 0);
         EXPECT_EQ(mkfifo(dir.c_str(), 0600), 0);
         return NO_COPIES + "@DIR@ is not a directory";
     }},
    // A whole copy of the block, but planted by another user: never trusted.
    // The very copy a save made, renamed in its directory: not named as a save names one,
    // so never taken for the copy of its block, but it stops writes all the same.
    {"copy_renamed_with_a_suffix",
     [](const std::string &dir, const std::string &) {
         plant(dir + "/mtd5-0x1000.bin.bak", wifi0_copy());
         return MISNAMED + "mtd5-0x1000.bin.bak" + MISNAMED_WHY;
     }},
    {"copy_renamed_with_a_tilde",
     [](const std::string &dir, const std::string &) {
         plant(dir + "/mtd5-0x1000.bin~", wifi0_copy());
         return MISNAMED + "mtd5-0x1000.bin~" + MISNAMED_WHY;
     }},
    {"copy_renamed_with_a_leading_zero",
     [](const std::string &dir, const std::string &) {
         plant(dir + "/mtd5-0x01000.bin", wifi0_copy());
         return MISNAMED + "mtd5-0x01000.bin" + MISNAMED_WHY;
     }},
    {"copy_renamed_in_lower_case",
     [](const std::string &dir, const std::string &) {
         plant(dir + "/mtd5-0x1000.bin", wifi0_copy());
         EXPECT_EQ(rename((dir + "/mtd5-0x1000.bin").c_str(), (dir + "/mtd5-0x100a.bin").c_str()),
                   0);
         return MISNAMED + "mtd5-0x100a.bin" + MISNAMED_WHY;
     }},
    {"copy_renamed_after_the_device",
     [](const std::string &dir, const std::string &) {
         plant(dir + "/mtd5.bak", wifi0_copy());
         return MISNAMED + "mtd5.bak" + MISNAMED_WHY;
     }},
    {"copy_of_another_user",
     [](const std::string &, const std::string &copy) {
         plant(copy, wifi0_copy());
         EXPECT_EQ(chown(copy.c_str(), 4321, 4321), 0);
         return NO_PUT_BACK + NOT_OURS;
     }},
    {"copy_is_a_link",
     [](const std::string &, const std::string &copy) {
         std::string target = scratch_dir() + "/target";
         write_file(target, wifi0_copy());
         EXPECT_EQ(symlink(target.c_str(), copy.c_str()), 0);
         return NO_PUT_BACK + NOT_OURS;
     }},
    // Opened before it was looked at, a FIFO would hang every run.
    {"copy_is_a_fifo",
     [](const std::string &, const std::string &copy) {
         EXPECT_EQ(mkfifo(copy.c_str(), 0600), 0);
         return NO_PUT_BACK + NOT_OURS;
     }},
    // A temporary copy is only ever removed, never opened; a directory there is left.
    {"temporary_copy_is_a_directory",
     [](const std::string &dir, const std::string &) {
         make_dir(dir + "/mtd5.tmp", 0700);
         return std::string("Cannot remove @DIR@/mtd5.tmp: Is a directory");
     }},
    // A file of zeros, or the old bytes alone, has no record of the write that made it: as
    // little as a damaged one.
    {"copy_of_zeros",
     [](const std::string &, const std::string &copy) {
         write_file(copy, image_bytes(0x1000, 0x00));
         return NO_PUT_BACK + "its record is damaged";
     }},
    {"copy_without_a_record",
     [](const std::string &, const std::string &copy) {
         write_file(copy, old_block_of(provisioned_image()));
         return NO_PUT_BACK + "its record is damaged";
     }},
    {"copy_shorter_than_a_block",
     [](const std::string &, const std::string &copy) {
         write_file(copy, old_block_of(provisioned_image(), 0x1000, 0x800));
         return NO_PUT_BACK + "it is not a copy of this block";
     }},
    {"copy_longer_than_any_copy",
     [](const std::string &, const std::string &copy) {
         image_bytes c = wifi0_copy();
         c.resize(0x1000 + 200, 0x00);
         write_file(copy, c);
         return NO_PUT_BACK + "it is not a copy of this block";
     }},
    {"record_cut_short",
     [](const std::string &, const std::string &copy) {
         image_bytes c = wifi0_copy();
         c.resize(c.size() - 5);
         write_file(copy, c);
         return NO_PUT_BACK + "its record is damaged";
     }},
    // A copy in the file it was saved in, one of whose fields' new bytes is damaged and its
    // CRC as saved: the rest of the record, rebuilt from those fields, agrees with it, and
    // only the CRC tells (the block holds its old bytes: a record taken as sound would have
    // the copy removed).
    {"record_byte_damaged",
     [](const std::string &, const std::string &copy) {
         plant(copy, wifi0_copy());
         image_bytes c = read_file(copy);
         c[0x1000 + 38 + 6 + 5] ^= 0x01; // the address's last new byte (44 to 49 in the record)
         write_file(copy, c);             // in place: the same file
         return NO_PUT_BACK + "its record is damaged";
     }},
    // A record that stops right after its magic is a damaged one, not one that is missing.
    {"record_stops_after_its_magic",
     [](const std::string &, const std::string &copy) {
         image_bytes c = old_block_of(provisioned_image());
         c.insert(c.end(), {'B', 'M', 'C', 'P'});
         write_file(copy, c);
         return NO_PUT_BACK + "its record is damaged";
     }},
    // Sound in itself, with one field more than any write has: never read into a table of
    // the fields a write can have.
    {"record_with_more_fields_than_a_write_has",
     [](const std::string &, const std::string &copy) {
         std::vector<new_field> fields = wifi0_fields();
         fields.push_back({0x1100, {0x00}});
         write_file(copy, board_copy(provisioned_image(), 0x1000, 0x1000, fields));
         return NO_PUT_BACK + "its record is damaged";
     }},
    // A field that claims more bytes than the record holds is never read past the record.
    {"record_field_longer_than_the_record",
     [](const std::string &, const std::string &copy) {
         image_bytes c = wifi0_copy();
         c[0x1000 + 38 + 12 + 26 + 4] = 0x01; // the last field's (the flags'): 1 becomes 257
         write_file(copy, c);
         return NO_PUT_BACK + "its record is damaged";
     }},
    // The run of locked blocks that a put-back locks again must hold the block, in whole
    // blocks, and end in the partition: never a range the write did not find locked.
    {"record_run_without_the_block",
     [](const std::string &, const std::string &copy) {
         write_file(copy, board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields(), 4,
                                     {0x2000, 0x1000}));
         return NO_PUT_BACK + "its record is damaged";
     }},
    {"record_run_of_part_blocks",
     [](const std::string &, const std::string &copy) {
         write_file(copy, board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields(), 4,
                                     {0x0800, 0x1000}));
         return NO_PUT_BACK + "its record is damaged";
     }},
    // Bound to its file, and sound but for the run: one that ends where the block starts,
    // and one whose length is not whole blocks.
    {"record_run_ending_where_the_block_starts",
     [](const std::string &, const std::string &copy) {
         plant(copy, board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields(), 4,
                                {0x0000, 0x1000}));
         return NO_PUT_BACK + "its record is damaged";
     }},
    {"record_run_of_a_part_block_length",
     [](const std::string &, const std::string &copy) {
         plant(copy, board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields(), 4,
                                {0x1000, 0x1800}));
         return NO_PUT_BACK + "its record is damaged";
     }},
    {"record_run_past_the_partition",
     [](const std::string &, const std::string &copy) {
         plant(copy, board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields(), 4,
                                {0x0000, 0x20000}));
         return NO_PUT_BACK + "it is not a copy of this block";
     }},
    {"old_byte_damaged",
     [](const std::string &, const std::string &copy) {
         image_bytes c = wifi0_copy();
         c[0x400] ^= 0x10;
         write_file(copy, c);
         return NO_PUT_BACK + "its bytes are damaged";
     }},
    {"record_of_another_block",
     [](const std::string &, const std::string &copy) {
         image_bytes img = provisioned_image();
         write_file(copy, journal_copy(old_block_of(img, 0x5000), 0x5000,
                                       {{0x5002, {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x02}}}));
         return NO_PUT_BACK + "it is not a copy of this block";
     }},
    {"record_of_another_erase_size",
     [](const std::string &, const std::string &copy) {
         write_file(copy, journal_copy(old_block_of(provisioned_image()), 0x1000, wifi0_fields(),
                                       "mtd5", 0x10000));
         return NO_PUT_BACK + "it is not a copy of this block";
     }},
    {"record_of_another_device",
     [](const std::string &, const std::string &copy) {
         write_file(
             copy, journal_copy(old_block_of(provisioned_image()), 0x1000, wifi0_fields(), "mtd4"));
         return NO_PUT_BACK + "it is not a copy of this block";
     }},
    // A copy in the file it was saved in, one of whose binding's bytes is damaged: its own
    // CRC says so, and it is damaged, not another file's (which would be moved away).
    {"record_binding_byte_damaged",
     [](const std::string &, const std::string &copy) {
         plant(copy, wifi0_copy());
         image_bytes c = read_file(copy);
         c[c.size() - STAMP_BYTES - 5] ^= 0x01; // the binding's last byte, before the CRC
         write_file(copy, c);     // in place: the same file
         return NO_PUT_BACK + "its record is damaged";
     }},
    // A whole copy of the block, sound in itself, in a file it was not saved in, over a block
    // that holds neither its old bytes nor its new ones (a byte of its calibration differs).
    // Over a block that holds either whole, it would only be removed.
    {"copy_copied_in",
     [](const std::string &, const std::string &copy) {
         image_bytes other = patched(provisioned_image(), 0x1100, {0x5A});
         write_file(copy, board_copy(other, 0x1000, 0x1000, wifi0_fields()));
         return NO_PUT_BACK + NOT_SAVED_HERE;
     }},
    // Another board's copy of the block in the file it was saved in (a chance match of its
    // inode number), but the rest of the partition (its wired addresses, its other radio's
    // calibration) is not this board's.
    {"copy_of_another_board",
     [](const std::string &, const std::string &copy) {
         image_bytes other = patched(provisioned_image(), 0x0000, {2, 0, 0, 0, 0, 0x99});
         other = patched(other, 0x5100, {0x5A});
         other = patched(other, 0x1100, {0x5A});
         plant(copy, board_copy(other, 0x1000, 0x1000, wifi0_fields()));
         return NO_PUT_BACK + UNPROVED;
     }},
};

// What is in a directory tree, for checking that a run left it alone.
std::string listing(const std::string &dir) {
    tool_run r = run_captured(
        {"/bin/sh", "-c", "cd \"$0\" && find . -printf '%p %y %U %m %s\\n' | sort", dir});
    return r.out;
}

class FlashObstacle : public Flash, public ::testing::WithParamInterface<obstacle_case> {};

TEST_P(FlashObstacle, NothingIsErased) {
    std::string dir = backup_dir + "/boardmac";
    std::string line = GetParam().prepare(dir, backup_path(0x1000));
    std::string copy_dir = BOARDMAC_COPY_DIR;
    line = replaced(line, "@COPY@", printed_path(0x1000));
    line = replaced(line, "@DIR@", copy_dir);
    line = replaced(line, "@PARENT@", copy_dir.substr(0, copy_dir.rfind('/')));
    std::string left = listing(backup_dir);
    copies_parent = GetParam().parent;
    // Under a time limit: a run that hangs on what it finds ends with status 124.
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, SIZE_4K, with({"timeout", "20"}, boardmac_command(WIFI0_NEW)));
    SKIP_IF_NO_SIMULATOR();
    const std::string &echoes = WIFI0_ECHOES;
    EXPECT_EQ(r.run.out, echoes + line + "\n");
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.counts.erases, 0u);
    EXPECT_EQ(r.counts.programmed, 0u);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_EQ(listing(backup_dir), left) << "the copy directory is left as it was";

    // A display says the same, in its own words where it only looks, and shows the address.
    copies_parent = GetParam().parent;
    flash_run shown =
        on_flash_command(before, SIZE_4K, with({"timeout", "20"}, boardmac_command({"-i", "2"})));
    // Where a copy waits, or the copies cannot be looked for, the block may be torn.
    bool copy_left = line.rfind("Cannot put back", 0) == 0 || line.rfind("Cannot keep", 0) == 0;
    EXPECT_EQ(shown.run.out, SHOW_LINE + replaced(line, "Cannot keep", "Cannot look for") + "\n" +
                                 (copy_left ? TORN : "") + OLD_WIFI0);
    EXPECT_EQ(shown.run.status, 0);
    EXPECT_EQ(shown.counts.erases, 0u);
    EXPECT_TRUE(shown.after == before) << describe_difference(before, shown.after);
    EXPECT_EQ(listing(backup_dir), left) << "the copy directory is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Obstacles, FlashObstacle, ::testing::ValuesIn(OBSTACLES),
                         [](const ::testing::TestParamInfo<obstacle_case> &info) {
                             return std::string(info.param.name);
                         });

// A display that finds a copy looks again once it holds the exclusive lock: what holds the
// temporary copy's name is said once, not at each look, and it is no copy waiting: the
// notice before the address comes only where a copy is left.
struct temporary_name_case {
    const char *name;
    bool kept; // the copy is of another file, over a block that holds neither its old bytes
               // nor its new ones; else this board's own, over a block that a cut left torn
};

void PrintTo(const temporary_name_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashTemporaryName : public Flash,
                           public ::testing::WithParamInterface<temporary_name_case> {};

TEST_P(FlashTemporaryName, IsSaidOnce) {
    const temporary_name_case &c = GetParam();
    std::string dir = backup_dir + "/boardmac";
    make_dir(dir + "/mtd5.tmp", 0700);
    image_bytes before = provisioned_image();
    image_bytes flash = before;
    std::string after_it;
    if (c.kept) {
        image_bytes other = patched(before, 0x1100, {0x5A});
        write_file(backup_path(0x1000), board_copy(other, 0x1000, 0x1000, wifi0_fields()));
        after_it =
            replaced(NO_PUT_BACK, "@COPY@", printed_path(0x1000)) + NOT_SAVED_HERE + "\n" + TORN;
    } else {
        plant(backup_path(0x1000), wifi0_copy());
        std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
        after_it = replaced(PUT_BACK, "@COPY@", printed_path(0x1000));
    }
    flash_run shown = on_flash_command(flash, SIZE_4K, boardmac_command({"-i", "2"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(shown.run.out, SHOW_LINE + "Cannot remove " + BOARDMAC_COPY_DIR +
                                 "/mtd5.tmp: Is a directory\n" + after_it + OLD_WIFI0);
    EXPECT_EQ(shown.run.status, 0);
    image_bytes want = c.kept ? flash : before;
    EXPECT_TRUE(shown.after == want) << describe_difference(want, shown.after);
}

INSTANTIATE_TEST_SUITE_P(Display, FlashTemporaryName,
                         ::testing::Values(temporary_name_case{"copy_kept", true},
                                           temporary_name_case{"copy_put_back", false}),
                         [](const ::testing::TestParamInfo<temporary_name_case> &info) {
                             return std::string(info.param.name);
                         });

// The copy's storage misbehaving while the copy is saved: the save fails, nothing is
// erased, and nothing is left behind that a later run could take for a copy.
struct storage_case {
    const char *name;
    std::vector<std::string> sim;
    std::string reason;
};

void PrintTo(const storage_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashCopyStorage : public Flash, public ::testing::WithParamInterface<storage_case> {};

TEST_P(FlashCopyStorage, SaveFailsBeforeTheErase) {
    std::string copies = copies_on_simulator();
    std::string script = "\"$0\" \"$@\"; echo \"status $?\"; ls -A '" + copies + "'";
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, with(SIZE_4K, GetParam().sim), shell_with_tool(script, WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    const std::string &echoes = WIFI0_ECHOES;
    EXPECT_EQ(r.run.out, echoes + "Cannot save /dev/mtd5 at 0x1000 to " + printed_path(0x1000) +
                             ": " + GetParam().reason + "\nstatus 0\n")
        << "no file is left in the copy directory";
    EXPECT_EQ(r.counts.erases, 0u);
    EXPECT_EQ(r.counts.programmed, 0u);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FlashCopyStorage,
    ::testing::Values(storage_case{"file_sync_fails", {"--copies-fail-fsync"}, EIO_TEXT},
                      // A file system that writes back late says so at close.
                      storage_case{"file_close_fails", {"--copies-fail-close"}, EIO_TEXT},
                      storage_case{"directory_sync_fails", {"--copies-fail-fsyncdir"}, EIO_TEXT},
                      // Half the 4 KiB copy fits.
                      storage_case{"file_system_fills_up",
                                   {"--copies-capacity", "2048"},
                                   "No space left on device"}),
    [](const ::testing::TestParamInfo<storage_case> &info) {
        return std::string(info.param.name);
    });

// The journal out of sight: a cut rewrite of the 64 KiB block that holds both wired ports
// and radio 0 left the block erased and its copy in the copy directory, which is now
// missing (a board whose persistent file system is not mounted, as in a failsafe shell) or
// read-only. An eth0 write, which could program the erased bytes in place, is refused with
// nothing written, a display shows what the flash holds, and once the directory is back
// the next run puts the block back.
struct sight_case {
    const char *name;
    bool overlay;        // the board's build, whose /overlay this host does not have
    bool read_only;      // the tool's own copy directory, mounted read-only with its parent
    std::string refusal; // how a write ends, after its echo lines
    std::string shown;   // what a display prints between its two lines
};

void PrintTo(const sight_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashJournalOutOfSight : public Flash, public ::testing::WithParamInterface<sight_case> {};

TEST_P(FlashJournalOutOfSight, NothingIsWrittenUntilItIsBack) {
    const sight_case &c = GetParam();
    struct stat st;
    if (c.overlay && lstat("/overlay", &st) == 0)
        GTEST_SKIP() << "this machine has an /overlay";
    image_bytes before = provisioned_image();
    image_bytes cut = patched(before, 0, image_bytes(0x10000, 0xFF));
    plant(backup_path(0x0000), board_copy(before, 0, 0x10000, wifi0_fields()), 0x10000);
    auto outage = [&](const std::vector<std::string> &args) {
        copies_read_only = c.read_only;
        return on_flash_command(cut, SIZE_64K,
                                c.overlay ? with({OVERLAY_BINARY}, args) : boardmac_command(args));
    };

    flash_run write = outage({"-i", "0", "-m", "0A1B2C000001"});
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(write.run.out, "mac0.MAC[0]=0a\nmac0.MAC[1]=1b\nmac0.MAC[2]=2c\nmac0.MAC[3]=00\n"
                             "mac0.MAC[4]=00\nmac0.MAC[5]=01\n" +
                                 c.refusal + "\n");
    EXPECT_EQ(write.run.status, 0);
    EXPECT_EQ(write.counts.erases, 0u);
    EXPECT_EQ(write.counts.programmed, 0u);
    EXPECT_TRUE(write.after == cut) << describe_difference(cut, write.after);
    EXPECT_TRUE(backup_left(0x0000));

    flash_run shown = outage({"-i", "2"});
    EXPECT_EQ(shown.run.out,
              SHOW_LINE + replaced(c.shown, "@COPY@", printed_path(0x0000)) + "\n" + ERASED_WIFI0);
    EXPECT_EQ(shown.counts.erases, 0u);
    EXPECT_TRUE(shown.after == cut) << describe_difference(cut, shown.after);

    flash_run back = on_flash(cut, SIZE_64K, {"-i", "2"});
    std::string put_back = replaced(PUT_BACK, "0x1000", "0x0000");
    EXPECT_EQ(back.run.out, SHOW_LINE + replaced(put_back, "@COPY@", printed_path(0)) + OLD_WIFI0);
    EXPECT_TRUE(back.after == before) << describe_difference(before, back.after);
    EXPECT_FALSE(backup_left(0x0000));
}

INSTANTIATE_TEST_SUITE_P(
    Journal, FlashJournalOutOfSight,
    ::testing::Values(
        sight_case{
            "parent_missing", true, false,
            "Cannot keep copies of /dev/mtd5 in /overlay/boardmac: No such file or directory",
            "Cannot look for copies of /dev/mtd5 in /overlay/boardmac: No such file or "
            "directory\n" +
                TORN.substr(0, TORN.size() - 1)},
        // A display can read the copy but not remove it: it leaves the block alone.
        sight_case{"read_only", false, true,
                   std::string("Cannot keep copies of /dev/mtd5 in ") + BOARDMAC_COPY_DIR +
                       ": Read-only file system",
                   "An interrupted write left /dev/mtd5 at 0x0000 unfinished; its old contents "
                   "are in @COPY@\n" +
                       TORN.substr(0, TORN.size() - 1)}),
    [](const ::testing::TestParamInfo<sight_case> &info) { return std::string(info.param.name); });

// On a copy file system mounted read-only with nothing in it, a display shows the address
// alone (there is no temporary copy to remove), and a write is refused.
TEST_F(Flash, ReadOnlyCopyFileSystemWithNoCopy) {
    image_bytes before = provisioned_image();
    copies_read_only = true;
    flash_run shown = on_flash(before, SIZE_4K, {"-i", "2"});
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(shown.run.out, SHOW_LINE + OLD_WIFI0);
    copies_read_only = true;
    flash_run write = on_flash(erased_image(), SIZE_4K, WIFI0_NEW);
    EXPECT_EQ(write.run.out, WIFI0_ECHOES + "Cannot keep copies of /dev/mtd5 in " +
                                 BOARDMAC_COPY_DIR + ": Read-only file system\n");
    EXPECT_EQ(write.run.status, 0);
    EXPECT_EQ(write.counts.programmed, 0u);
}

// Before Linux 2.6.36 statfs leaves f_flags 0 (a shim stands in for such a kernel): a copy
// file system mounted read-only is still seen, and an eth0 write that could program the
// erased bytes in place is refused with nothing written.
TEST_F(Flash, ReadOnlyCopyFileSystemOnAKernelWithoutStatfsFlags) {
    copies_read_only = true;
    std::string script = std::string("LD_PRELOAD='") + STATFS_WITHOUT_FLAGS +
                         "' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                         "\"$0\" \"$@\"";
    flash_run write = on_flash_command(erased_image(), SIZE_4K,
                                       shell_with_tool(script, {"-i", "0", "-m", "0A1B2C000001"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(write.run.out, "mac0.MAC[0]=0a\nmac0.MAC[1]=1b\nmac0.MAC[2]=2c\nmac0.MAC[3]=00\n"
                             "mac0.MAC[4]=00\nmac0.MAC[5]=01\nCannot keep copies of /dev/mtd5 in " +
                                 std::string(BOARDMAC_COPY_DIR) + ": Read-only file system\n");
    EXPECT_EQ(write.run.status, 0);
    EXPECT_EQ(write.counts.programmed, 0u);
}

// A device that needs no erasing (MTD_NO_ERASE) is written in place, but only with the
// journal in sight and under the lock, as every write: a copy may be waiting.
TEST_F(Flash, DeviceThatNeedsNoEraseStillLooksAtTheJournal) {
    image_bytes before = provisioned_image();
    copies_read_only = true;
    flash_run refused = on_flash(before, with(SIZE_4K, {"--no-erase"}), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(refused.run.out, WIFI0_ECHOES + "Cannot keep copies of /dev/mtd5 in " +
                                   BOARDMAC_COPY_DIR + ": Read-only file system\n");
    EXPECT_EQ(refused.run.status, 0);
    EXPECT_TRUE(refused.after == before) << describe_difference(before, refused.after);

    flash_run written = on_flash(before, with(SIZE_4K, {"--no-erase"}), WIFI0_NEW);
    expect_wifi0_written(written, before);
    EXPECT_EQ(written.counts.erases, 0u);
}

// Such a device may report an erase size no rewrite would take (0, 1, 3): it is written in
// place all the same, and a display shows it.
class FlashNoEraseGeometry : public Flash, public ::testing::WithParamInterface<const char *> {};

TEST_P(FlashNoEraseGeometry, IsWrittenInPlace) {
    std::vector<std::string> sim = {"--no-erase", "--erasesize", GetParam()};
    image_bytes before = provisioned_image();
    flash_run written = on_flash(before, sim, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(written, before);
    EXPECT_EQ(written.counts.erases, 0u);
    flash_run shown = on_flash(written.after, sim, {"-i", "2"});
    EXPECT_EQ(shown.run.out, SHOW_LINE + NEW_WIFI0);
}

INSTANTIATE_TEST_SUITE_P(EraseSizes, FlashNoEraseGeometry, ::testing::Values("0", "1", "3"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string("erase_size_") + info.param;
                         });

// What strace recorded of a run, one call a line.
std::string trace_of(const std::string &log) {
    image_bytes text = read_file(log);
    return std::string(text.begin(), text.end());
}

// A script line that runs the tool under strace, tracing `calls` into `log` (a sanitizer
// build's leak check cannot run under ptrace).
std::string traced(const std::string &log, const std::string &calls) {
    return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o '" + log +
           "' -e trace=" + calls + " \"$0\" \"$@\"";
}

bool have_strace() {
    return access("/usr/bin/strace", X_OK) == 0;
}

// Faults the simulator cannot make, in one system call of the tool: strace injects them
// (the Nth call of its kind, counted from the run's first).
struct injected_case {
    const char *name;
    std::string inject; // strace's -e inject= value, or a shim to preload (a path)
    std::vector<std::string> args;
    bool dir_before; // boardmac/ is there, else a rewrite makes it
    bool temporary;  // a temporary copy was left by a save that was cut short
    std::string out; // @ECHO@, @NEW@ as in the cuts above, @DIR@ the copy directory
    int status;
    bool written;   // the flash ends with the new bytes, else as it was
    bool dir_after; // boardmac/ is there after the run
    // What another process puts at the temporary copy's name after the listing (HELD_TEMP):
    // nothing, a directory, or another name of a file beside the copies, "notes".
    enum { NOTHING_HELD, HELD_BY_A_DIRECTORY, HELD_BY_ANOTHER_FILE } held = NOTHING_HELD;
};

void PrintTo(const injected_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashInjected : public Flash, public ::testing::WithParamInterface<injected_case> {};

TEST_P(FlashInjected, Case) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const injected_case &c = GetParam();
    if (!c.dir_before) {
        ASSERT_EQ(rmdir((backup_dir + "/boardmac").c_str()), 0);
    } else if (c.temporary) {
        write_file(backup_dir + "/boardmac/mtd5.tmp", image_bytes(0x800, 0x00));
    }
    std::string notes = backup_dir + "/boardmac/notes", held = backup_dir + "/boardmac/held-temp";
    const image_bytes notes_bytes(100, 'n');
    if (c.held == injected_case::HELD_BY_A_DIRECTORY)
        make_dir(held, 0700);
    if (c.held == injected_case::HELD_BY_ANOTHER_FILE) {
        write_file(notes, notes_bytes);
        ASSERT_EQ(link(notes.c_str(), held.c_str()), 0);
    }
    std::string call = c.inject.substr(0, c.inject.find(':'));
    std::string run =
        c.inject[0] == '/'
            ? "LD_PRELOAD='" + c.inject +
                  "' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
            : "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o /dev/null "
              "-e trace=" +
                  call + " -e inject=" + c.inject + " ";
    // Whether the copy directory is there afterwards, as the tool sees it.
    std::string script = run + "\"$0\" \"$@\"; status=$?; [ -d " + BOARDMAC_COPY_DIR +
                         " ] && echo 'directory there'; exit $status";
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(before, SIZE_4K, shell_with_tool(script, c.args));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, replaced(expand(c.out), "@DIR@", BOARDMAC_COPY_DIR) +
                             (c.dir_after ? "directory there\n" : ""));
    EXPECT_EQ(r.run.status, c.status);
    image_bytes want = c.written ? wifi0_new(before) : before;
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_FALSE(backup_left(0x1000));
    if (c.held == injected_case::HELD_BY_ANOTHER_FILE) {
        EXPECT_TRUE(read_file(notes) == notes_bytes) << "nothing is written into another file";
    }
}

const std::string KEEP = "Cannot keep copies of /dev/mtd5 in @DIR@: ";
const std::string TAKEN = "@ECHO@Cannot save /dev/mtd5 at 0x1000 to @COPY@: File exists\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, FlashInjected,
    ::testing::Values(
        // A file system whose flags cannot be read is not known to be writable.
        injected_case{"file_system_flags_unreadable", "fstatfs:error=EIO", WIFI0_NEW, true, false,
                      "@ECHO@" + KEEP + "Input/output error\n", 0, false, true},
        // Some file systems cannot sync a directory (EINVAL): the new one is durable anyway.
        injected_case{"parent_sync_unsupported", "fsync:error=EINVAL:when=1", WIFI0_NEW, false,
                      false, "@ECHO@@NEW@", 1, true, true},
        // Any other failure of the parent's sync: the new directory goes again, as a
        // directory, so that the next run makes it anew.
        injected_case{"parent_sync_fails", "fsync:error=EIO:when=1", WIFI0_NEW, false, false,
                      "@ECHO@" + KEEP + "Input/output error\n", 0, false, false},
        injected_case{"directory_cannot_be_made", "mkdirat:error=ENOSPC", WIFI0_NEW, false, false,
                      "@ECHO@" + KEEP + "No space left on device\n", 0, false, false},
        // A lock that cannot be taken at all is no other run's: reported at once.
        injected_case{"lock_unavailable", "flock:error=ENOLCK", WIFI0_NEW, true, false,
                      "@ECHO@Cannot lock /dev/mtd5: No locks available\n", 0, false, true},
        // A temporary copy that another run removed between the look and the unlink.
        injected_case{"temporary_copy_vanishes", VANISHING_TEMP, WIFI0_NEW, true, true,
                      "@ECHO@@NEW@", 1, true, true},
        // The copy directory cannot be listed: a copy may be waiting there.
        injected_case{"listing_fails", "getdents64:error=EIO", WIFI0_NEW, true, false,
                      "@ECHO@" + KEEP + "Input/output error\n", 0, false, true},
        // The temporary name taken after the listing: the save makes a file of its own or
        // nothing, and writes into nothing that was there.
        injected_case{"temporary_name_taken_by_a_directory", HELD_TEMP, WIFI0_NEW, true, false,
                      TAKEN, 0, false, true, injected_case::HELD_BY_A_DIRECTORY},
        injected_case{"temporary_name_taken_by_another_file", HELD_TEMP, WIFI0_NEW, true, false,
                      TAKEN, 0, false, true, injected_case::HELD_BY_ANOTHER_FILE}),
    [](const ::testing::TestParamInfo<injected_case> &info) {
        return std::string(info.param.name);
    });

// The journal's read-only test looks at each file system on its own: a write that could
// program in place is refused as soon as either is read-only, and makes no directory.
struct read_only_case {
    const char *name;
    bool dir_there;  // boardmac/ exists
    bool parent_too; // the configured directory's file system is read-only as well
    bool read_only;  // anything is read-only at all
    std::string out; // after the echo lines
};

void PrintTo(const read_only_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashReadOnlyPlace : public Flash, public ::testing::WithParamInterface<read_only_case> {};

TEST_P(FlashReadOnlyPlace, InPlaceWrite) {
    const read_only_case &c = GetParam();
    if (!c.dir_there)
        next_copies = backup_dir + "/absent";
    copies_read_only = c.read_only && c.parent_too;
    copies_dir_read_only = c.read_only && !c.parent_too;
    std::string script = std::string("\"$0\" \"$@\"; echo \"status $?\"; [ -d ") +
                         BOARDMAC_COPY_DIR + " ] || echo 'no directory'";
    image_bytes before = erased_image();
    flash_run r = on_flash_command(before, SIZE_4K,
                                   shell_with_tool(script, {"-i", "0", "-m", "0A1B2C000001"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, "mac0.MAC[0]=0a\nmac0.MAC[1]=1b\nmac0.MAC[2]=2c\nmac0.MAC[3]=00\n"
                         "mac0.MAC[4]=00\nmac0.MAC[5]=01\n" +
                             c.out);
    EXPECT_EQ(r.counts.erases, 0u);
    image_bytes want = c.read_only ? before : patched(before, 0, {0x0a, 0x1b, 0x2c, 0, 0, 1});
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
}

const std::string RO_REFUSAL = std::string("Cannot keep copies of /dev/mtd5 in ") +
                               BOARDMAC_COPY_DIR + ": Read-only file system\nstatus 0\n";

INSTANTIATE_TEST_SUITE_P(
    Journal, FlashReadOnlyPlace,
    ::testing::Values(
        // A write that needs no erase never makes the copy directory.
        read_only_case{"no_directory_read_write", false, false, false,
                       "eth0 Hardware Address:0A:1B:2C:00:00:01\nstatus 1\nno directory\n"},
        read_only_case{"no_directory_read_only", false, true, true, RO_REFUSAL + "no directory\n"},
        // The copy directory read-only on a read-write parent.
        read_only_case{"directory_read_only_parent_read_write", true, false, true, RO_REFUSAL}),
    [](const ::testing::TestParamInfo<read_only_case> &info) {
        return std::string(info.param.name);
    });

// Run by a user other than root, the tool takes only a copy directory of that user's own:
// one that root owns is another user's.
TEST_F(Flash, CopyDirectoryOfRootIsAnotherUsersForAnyOther) {
    if (system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ASSERT_EQ(chmod((backup_dir + "/boardmac").c_str(), 0755), 0);
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(
        before, SIZE_4K,
        shell_with_tool("setpriv --reuid=4321 --regid=4321 --clear-groups \"$0\" \"$@\"",
                        WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + "Cannot keep copies of /dev/mtd5 in " + BOARDMAC_COPY_DIR +
                             ": " + BOARDMAC_COPY_DIR + " is another user's\n");
    EXPECT_EQ(r.run.status, 0);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
}

// The journal's read-only test, run by a user other than root, who may write the copy
// directory but not its parent: where statfs has no flags, faccessat tells a directory that
// user may not write (EACCES: a write goes ahead) from a file system mounted read-only
// (EROFS); where it has them, they decide, also for a read-only bind mount, where faccessat
// answers EACCES first for a directory the user may not write.
struct other_user_case {
    const char *name;
    bool statfs_flags;  // as since Linux 2.6.36, or as before (a shim)
    bool read_only;     // the copy directory and its parent mounted read-only
    mode_t copies_mode; // the copy directory's, which is that user's
    image_bytes before; // a rewrite's image, or one written in place
    bool written;
};

void PrintTo(const other_user_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashOtherUser : public Flash, public ::testing::WithParamInterface<other_user_case> {};

TEST_P(FlashOtherUser, TellsReadOnlyFromNotWritable) {
    const other_user_case &c = GetParam();
    if (system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    std::string copies = backup_dir + "/boardmac";
    ASSERT_EQ(chown(copies.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chmod(copies.c_str(), c.copies_mode), 0);
    copies_parent = "755:0";
    copies_read_only = c.read_only;
    // The shim goes where that user can load it: the build may lie under a directory only
    // root may enter (setpriv itself still may: it execs the tool before it drops its
    // privileges).
    char shim_dir[] = "/tmp/boardmac-shim-XXXXXX";
    ASSERT_NE(mkdtemp(shim_dir), nullptr);
    ASSERT_EQ(chmod(shim_dir, 0755), 0);
    std::string shim = std::string(shim_dir) + "/statfs_without_flags.so";
    write_file(shim, read_file(STATFS_WITHOUT_FLAGS));
    ASSERT_EQ(chmod(shim.c_str(), 0644), 0);
    std::string preload = c.statfs_flags ? "" : "LD_PRELOAD='" + shim + "' ";
    flash_run r = on_flash_command(
        c.before, SIZE_4K,
        shell_with_tool(preload +
                            "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                            "setpriv --reuid=4321 --regid=4321 --clear-groups \"$0\" \"$@\"",
                        WIFI0_NEW));
    unlink(shim.c_str());
    rmdir(shim_dir);
    SKIP_IF_NO_SIMULATOR();
    if (c.written) {
        expect_wifi0_written(r, c.before);
        return;
    }
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + "Cannot keep copies of /dev/mtd5 in " + BOARDMAC_COPY_DIR +
                             ": Read-only file system\n");
    EXPECT_EQ(r.run.status, 0);
    EXPECT_TRUE(r.after == c.before) << describe_difference(c.before, r.after);
}

INSTANTIATE_TEST_SUITE_P(
    Journal, FlashOtherUser,
    ::testing::Values(
        // faccessat answers EACCES for the parent: not a read-only file system.
        other_user_case{"parent_not_writable_without_statfs_flags", false, false, 0700,
                        provisioned_image(), true},
        // A read-only bind mount of a copy directory its owner may not write either
        // (mode 0500): only statfs's flags tell.
        other_user_case{"read_only_bind_mount_with_statfs_flags", true, true, 0500, erased_image(),
                        false}),
    [](const ::testing::TestParamInfo<other_user_case> &info) {
        return std::string(info.param.name);
    });

// The copy is on storage before the erase: renamed to its name, then its directory synced,
// then the block erased.
TEST_F(Flash, CopyDirectoryIsSyncedAfterTheRenameBeforeTheErase) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    std::string log = scratch_dir() + "/trace";
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(
        before, SIZE_4K, shell_with_tool(traced(log, "renameat,renameat2,fsync,ioctl"), WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    std::string trace = trace_of(log);
    std::smatch renamed;
    ASSERT_TRUE(std::regex_search(
        trace, renamed, std::regex(R"(renameat2?\((\d+), "mtd5.tmp", \d+, "mtd5-0x1000.bin")")))
        << trace;
    size_t synced = trace.find("fsync(" + renamed[1].str() + ")", renamed.position(0));
    size_t erased = trace.find("MEMERASE");
    ASSERT_NE(synced, std::string::npos) << trace;
    EXPECT_LT(synced, erased) << trace;
}

// A copy swapped between the tool's look at it and its open (a shim does the swap): the
// file opened must be the regular file looked at, so neither a link to a whole copy nor
// another whole copy put in its place is put back.
class FlashSwappedCopy : public Flash, public ::testing::WithParamInterface<bool> {};

TEST_P(FlashSwappedCopy, IsNotPutBack) {
    bool link = GetParam();
    std::string dir = backup_dir + "/boardmac";
    write_file(backup_path(0x1000), wifi0_copy());
    if (link) {
        std::string target = scratch_dir() + "/target";
        write_file(target, wifi0_copy());
        ASSERT_EQ(symlink(target.c_str(), (dir + "/swap-in").c_str()), 0);
    } else {
        write_file(dir + "/swap-in", wifi0_copy());
    }
    image_bytes flash = provisioned_image();
    std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
    // Traced too, where strace is installed: the open of a link fails, not followed.
    std::string log = scratch_dir() + "/trace";
    std::string script =
        std::string(have_strace() ? "strace -f -o '" + log + "' -e trace=openat env " : "env ") +
        "LD_PRELOAD='" + SWAPPED_COPY +
        "' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:"
        "detect_leaks=0 \"$0\" \"$@\"";
    flash_run r = on_flash_command(flash, SIZE_4K, shell_with_tool(script, {"-i", "2"}));
    SKIP_IF_NO_SIMULATOR();
    // A link opened without following it fails as a link.
    std::string why = link ? "Too many levels of symbolic links" : "it changed while it was read";
    EXPECT_EQ(r.run.out, SHOW_LINE + replaced(NO_PUT_BACK, "@COPY@", printed_path(0x1000)) + why +
                             "\n" + TORN + ERASED_WIFI0);
    EXPECT_TRUE(r.after == flash) << describe_difference(flash, r.after);
    EXPECT_EQ(r.counts.erases, 0u);
    if (link && have_strace()) {
        std::string trace = trace_of(log);
        EXPECT_TRUE(
            std::regex_search(trace, std::regex(R"("mtd5-0x1000.bin", [^\n]*\) = -1 ELOOP)")))
            << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Swap, FlashSwappedCopy, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "for_a_link" : "for_another_file");
                         });

// A display on a read-only partition looks for copies and reads the block under the
// shared lock alone: it never takes the exclusive one it could not put anything back under.
TEST_F(Flash, DisplayOnAReadOnlyPartitionTakesTheSharedLockOnly) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    write_file(backup_path(0x1000), wifi0_copy());
    std::string log = scratch_dir() + "/trace";
    image_bytes before = provisioned_image();
    std::fill(before.begin() + 0x1000, before.begin() + 0x1800, 0xFF);
    flash_run r = on_flash_command(before, with(SIZE_4K, {"--deny-write-open"}),
                                   shell_with_tool(traced(log, "flock"), {"-i", "2"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE +
                             "An interrupted write left /dev/mtd5 at 0x1000 unfinished; its old "
                             "contents are in " +
                             printed_path(0x1000) + "\n" + TORN + ERASED_WIFI0);
    std::string trace = trace_of(log);
    EXPECT_NE(trace.find("LOCK_SH"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("LOCK_EX"), std::string::npos) << trace;
}

// A copy that fits no block of the flash as it is now (saved at another erase size, or
// on a larger partition) is found all the same, named, and left; no write goes ahead while
// it waits, and a display shows what the flash holds.
struct misfit_case {
    const char *name;
    std::vector<std::string> sim;
    unsigned copy_at;
};

void PrintTo(const misfit_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashMisfitCopy : public Flash, public ::testing::WithParamInterface<misfit_case> {};

TEST_P(FlashMisfitCopy, IsRefusedAndNamed) {
    const misfit_case &c = GetParam();
    image_bytes before = provisioned_image();
    // A 4 KiB block's copy, as a write saved it there (of a partition large enough to hold
    // the block).
    plant(backup_path(c.copy_at), board_copy(provisioned_image(0x20000), c.copy_at, 0x1000,
                                             {{c.copy_at + 2, {2, 0, 0, 0, 0, 0x99}}}));
    char at[16];
    std::snprintf(at, sizeof(at), "0x%04X", c.copy_at);
    std::string refusal = "Cannot put back /dev/mtd5 at " + std::string(at) + " from " +
                          printed_path(c.copy_at) + ": it is not a copy of this block\n";
    flash_run r = on_flash(before, c.sim, {"-i", "0", "-m", "0A1B2C000001"});
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, "mac0.MAC[0]=0a\nmac0.MAC[1]=1b\nmac0.MAC[2]=2c\nmac0.MAC[3]=00\n"
                         "mac0.MAC[4]=00\nmac0.MAC[5]=01\n" +
                             refusal);
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.counts.programmed, 0u);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_TRUE(backup_left(c.copy_at));

    flash_run shown = on_flash(before, c.sim, {"-i", "2"});
    EXPECT_EQ(shown.run.out, SHOW_LINE + refusal + TORN + OLD_WIFI0);
    EXPECT_TRUE(shown.after == before) << describe_difference(before, shown.after);
    EXPECT_TRUE(backup_left(c.copy_at));
}

INSTANTIATE_TEST_SUITE_P(Geometry, FlashMisfitCopy,
                         ::testing::Values(
                             // A kernel that switched a SPI NOR chip's 4 KiB sectors off: the
                             // radio's 4 KiB copy lies inside the one 64 KiB block.
                             misfit_case{"saved_at_4k_found_at_64k", SIZE_64K, 0x1000},
                             // The same at the partition's start, where a 64 KiB block starts too.
                             misfit_case{"saved_at_4k_at_the_start_found_at_64k", SIZE_64K, 0x0000},
                             // The block just past the partition's end.
                             misfit_case{"past_the_partition", SIZE_4K, 0x10000}),
                         [](const ::testing::TestParamInfo<misfit_case> &info) {
                             return std::string(info.param.name);
                         });

// Another board's copies in this board's copy directory (a restored backup of its /overlay,
// a tar of another board's): whatever the two partitions share, a copy that cannot prove it
// was saved here is never written over this board's intact block. It is named and left, a
// display shows this board's address, and every write is refused while it waits.
enum foreign_arrival {
    BY_CP,    // cp -p of the file another board saved
    BY_TAR,   // tar of it, owner and times kept
    IN_PLACE, // written straight into the directory: its record has no file to be bound to
    // Saved at the copy's name, bound to that very file, and written over in a later second
    // (cp onto a waiting copy keeps its inode, as does a board whose file system numbers a
    // new file as the other board did): only the stamp tells.
    WRITTEN_OVER,
};

struct foreign_case {
    const char *name;
    std::vector<std::string> sim;
    unsigned block_at, block_len;
    foreign_arrival arrival;
    unsigned version;
    std::string reason;
};

void PrintTo(const foreign_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashForeignCopy : public Flash, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(FlashForeignCopy, IsNeverWritten) {
    const foreign_case &c = GetParam();
    image_bytes board = provisioned_image();
    // The other board differs only inside the block: its radio 0 address and calibration.
    image_bytes other = patched(board, 0x1002, {0x02, 0x00, 0x00, 0x00, 0x00, 0x99});
    other = patched(other, 0x1100, {0x5A, 0xA5});
    image_bytes copy =
        c.version == 1
            ? journal_copy(old_block_of(other, c.block_at, c.block_len), c.block_at, wifi0_fields())
            : board_copy(other, c.block_at, c.block_len, wifi0_fields(), c.version);
    std::string theirs = scratch_dir();
    std::string name = copy_name(c.block_at);
    if (c.arrival == IN_PLACE) {
        write_file(backup_path(c.block_at), copy);
    } else if (c.arrival == WRITTEN_OVER) {
        plant(backup_path(c.block_at), copy, c.block_len);
        std::string later =
            "t=$(date +%s); while [ \"$(date +%s)\" = \"$t\" ]; do sleep 0.05; "
            "done; cat \"$0\" >\"$0.bytes\" && cat \"$0.bytes\" >\"$0\" && rm \"$0.bytes\"";
        ASSERT_EQ(run_captured({"/bin/sh", "-c", later, backup_path(c.block_at)}).status, 0);
    } else {
        plant(theirs + "/" + name, copy, c.block_len); // as the other board saved it
        std::string carry = c.arrival == BY_CP
                                ? "cp -p \"$0/$2\" \"$1/$2\""
                                : "tar -C \"$0\" -cf - \"$2\" | tar -C \"$1\" -xpf -";
        ASSERT_EQ(
            run_captured({"/bin/sh", "-c", carry, theirs, backup_dir + "/boardmac", name}).status,
            0);
    }
    image_bytes planted = read_file(backup_path(c.block_at));
    char at[16];
    std::snprintf(at, sizeof(at), "0x%04X", c.block_at);
    std::string refusal = "Cannot put back /dev/mtd5 at " + std::string(at) + " from " +
                          printed_path(c.block_at) + ": " + c.reason + "\n";

    flash_run shown = on_flash(board, c.sim, {"-i", "2"});
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(shown.run.out, SHOW_LINE + refusal + TORN + OLD_WIFI0);
    EXPECT_EQ(shown.counts.erases, 0u);
    EXPECT_TRUE(shown.after == board) << describe_difference(board, shown.after);
    EXPECT_TRUE(read_file(backup_path(c.block_at)) == planted) << "the copy is left as it was";

    flash_run write = on_flash(board, c.sim, {"-i", "0", "-m", "0A1B2C000001"});
    EXPECT_EQ(write.run.out, "mac0.MAC[0]=0a\nmac0.MAC[1]=1b\nmac0.MAC[2]=2c\nmac0.MAC[3]=00\n"
                             "mac0.MAC[4]=00\nmac0.MAC[5]=01\n" +
                                 refusal);
    EXPECT_EQ(write.run.status, 0);
    EXPECT_EQ(write.counts.programmed, 0u);
    EXPECT_TRUE(write.after == board) << describe_difference(board, write.after);
    EXPECT_TRUE(read_file(backup_path(c.block_at)) == planted) << "the copy is left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, FlashForeignCopy,
    ::testing::Values(
        // One 64 KiB block is the whole partition: no fingerprint can tell the boards apart.
        foreign_case{"one_block_by_cp", SIZE_64K, 0x0000, 0x10000, BY_CP, 3, NOT_SAVED_HERE},
        foreign_case{"one_block_by_tar", SIZE_64K, 0x0000, 0x10000, BY_TAR, 3, NOT_SAVED_HERE},
        // As every run saves them now: bound, and stamped with their file's change time,
        // which a copy made later (here, in another second) cannot carry.
        foreign_case{"stamped_one_block_by_cp", SIZE_64K, 0x0000, 0x10000, BY_CP, 5,
                     NOT_SAVED_HERE},
        foreign_case{"stamped_one_block_by_tar", SIZE_64K, 0x0000, 0x10000, BY_TAR, 5,
                     NOT_SAVED_HERE},
        foreign_case{"stamped_one_block_written_over", SIZE_64K, 0x0000, 0x10000, WRITTEN_OVER, 5,
                     NOT_SAVED_HERE},
        foreign_case{"stamped_block_written_over", SIZE_4K, 0x1000, 0x1000, WRITTEN_OVER, 5,
                     NOT_SAVED_HERE},
        // 4 KiB blocks, the other blocks the same on both boards.
        foreign_case{"same_other_blocks_by_cp", SIZE_4K, 0x1000, 0x1000, BY_CP, 3, NOT_SAVED_HERE},
        foreign_case{"same_other_blocks_by_tar", SIZE_4K, 0x1000, 0x1000, BY_TAR, 3,
                     NOT_SAVED_HERE},
        // Copies saved before they were bound to their file: only their own bytes can speak
        // for them, and this board's intact block is neither.
        foreign_case{"version_1_on_an_intact_block", SIZE_4K, 0x1000, 0x1000, IN_PLACE, 1,
                     UNPROVED},
        foreign_case{"version_2_on_the_only_block", SIZE_64K, 0x0000, 0x10000, IN_PLACE, 2,
                     UNPROVED}),
    [](const ::testing::TestParamInfo<foreign_case> &info) {
        return std::string(info.param.name);
    });

// A cut rewrite of a locked block left it unlocked, whatever else it left: whoever finishes
// the write locks it again, as its copy's record says it was (the run of locked blocks
// around it, or in an older copy a flag), and leaves an unlocked one unlocked.
struct relock_case {
    const char *name;
    unsigned version;
    locked_run locked; // what the copy's record says
    enum { HALF_ERASED, NEW_BYTES, OLD_BYTES } block;
    std::string out;            // after "No MAC Address"; @COPY@ the copy
    unsigned block_at = 0x1000; // radio 0's block, which the wifi0 write rewrote; else
                                // the block an eth0 write rewrote (0x0000)
};

void PrintTo(const relock_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashRelockAfterACut : public Flash, public ::testing::WithParamInterface<relock_case> {};

TEST_P(FlashRelockAfterACut, LeavesTheLockAsItWas) {
    const relock_case &c = GetParam();
    image_bytes before = provisioned_image();
    std::vector<new_field> fields =
        c.block_at == 0x1000 ? wifi0_fields()
                             : std::vector<new_field>{{0x0000, {0x0a, 0x1b, 0x2c, 0, 0, 1}}};
    plant(backup_path(c.block_at),
          board_copy(before, c.block_at, 0x1000, fields, c.version, c.locked));
    image_bytes flash = c.block == relock_case::NEW_BYTES ? wifi0_new(before) : before;
    if (c.block == relock_case::HALF_ERASED)
        std::fill(flash.begin() + c.block_at, flash.begin() + c.block_at + 0x800, 0xFF);
    flash_run r = on_flash(flash, SIZE_4K, {"-i", "2"});
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE + expand(replaced(c.out, "@COPY@", printed_path(c.block_at))));
    image_bytes want = c.block == relock_case::NEW_BYTES ? wifi0_new(before) : before;
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_FALSE(backup_left(c.block_at));
    EXPECT_EQ(r.counts.locked, c.locked.len != 0 ? std::vector<unsigned long>{c.locked.at}
                                                 : std::vector<unsigned long>{});
}

const locked_run BLOCK_LOCKED = {0x1000, 0x1000};

INSTANTIATE_TEST_SUITE_P(
    Locks, FlashRelockAfterACut,
    ::testing::Values(
        relock_case{"put_back", 4, BLOCK_LOCKED, relock_case::HALF_ERASED, PUT_BACK + OLD_WIFI0},
        relock_case{"put_back_of_a_flagged_copy", 3, BLOCK_LOCKED, relock_case::HALF_ERASED,
                    PUT_BACK + OLD_WIFI0},
        relock_case{"rolled_forward", 4, BLOCK_LOCKED, relock_case::NEW_BYTES,
                    "Finished the interrupted write of /dev/mtd5 at 0x1000; removed @COPY@\n" +
                        NEW_WIFI0},
        relock_case{"not_changed", 4, BLOCK_LOCKED, relock_case::OLD_BYTES,
                    "The interrupted write of /dev/mtd5 at 0x1000 had not changed it; removed "
                    "@COPY@\n" +
                        OLD_WIFI0},
        relock_case{"put_back_unlocked", 4, {}, relock_case::HALF_ERASED, PUT_BACK + OLD_WIFI0},
        // A flagged copy of the partition's first block: the flag says the block at the
        // record's offset, 0, was locked.
        relock_case{"put_back_of_a_flagged_copy_of_the_first_block",
                    3,
                    {0x0000, 0x1000},
                    relock_case::HALF_ERASED,
                    "Put back the old contents of /dev/mtd5 at 0x0000 from @COPY@\n" + OLD_WIFI0,
                    0x0000}),
    [](const ::testing::TestParamInfo<relock_case> &info) { return std::string(info.param.name); });

// The calibration first: a put-back (or a roll-forward) goes ahead whether or not the chip
// then takes the lock again, and the failed relock is said after the line that says what the
// block holds.
TEST_F(Flash, FailedRelockOfAPutBackIsSaidAfterIt) {
    image_bytes before = provisioned_image();
    const std::string left = "Left /dev/mtd5 unlocked at 0x1000 (" + EIO_TEXT +
                             "): lock it again with flash_lock /dev/mtd5 0x1000 1\n";
    for (bool cut_in_the_erase : {true, false}) {
        plant(backup_path(0x1000),
              board_copy(before, 0x1000, 0x1000, wifi0_fields(), 4, BLOCK_LOCKED));
        image_bytes flash = cut_in_the_erase ? before : wifi0_new(before);
        if (cut_in_the_erase)
            std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
        seeing_locks();
        flash_run r = on_flash(flash, with(SIZE_4K, {"--fail-lock", "1"}), {"-i", "2"});
        SKIP_IF_NO_SIMULATOR();
        EXPECT_EQ(r.run.out,
                  SHOW_LINE + (cut_in_the_erase ? expand(PUT_BACK) + left + OLD_WIFI0
                                                : expand("Finished the interrupted write of "
                                                         "/dev/mtd5 at 0x1000; removed @COPY@\n") +
                                                      left + NEW_WIFI0));
        image_bytes want = cut_in_the_erase ? before : wifi0_new(before);
        EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
        EXPECT_FALSE(backup_left(0x1000));
    }
}

// A write that fails after the erase keeps its copy and says so first; the relock that
// fails then says what is left unlocked.
TEST_F(Flash, FailedWriteThenFailedRelockSayKeptThenLeft) {
    image_bytes before = provisioned_image();
    seeing_locks();
    flash_run r = on_flash(before,
                           with(SIZE_4K, {"--locked", "0x1000", "--fail-write", "1", "--fail-write",
                                          "2", "--fail-lock", "1"}),
                           WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + "Cannot write /dev/mtd5 at 0x1000: " + EIO_TEXT + "\n" +
                             "Kept the old contents of /dev/mtd5 at 0x1000 in " +
                             printed_path(0x1000) + "\nLeft /dev/mtd5 unlocked at 0x1000 (" +
                             EIO_TEXT + "): lock it again with flash_lock /dev/mtd5 0x1000 1\n");
    EXPECT_EQ(r.run.status, 0);
    EXPECT_TRUE(backup_left(0x1000));
}

// A device that needs no erasing (MTD_NO_ERASE) can have a copy waiting all the same (the
// simulator's answers MEMERASE): a display looks, and puts the block back.
TEST_F(Flash, DisplayOnADeviceThatNeedsNoErasePutsACopyBack) {
    image_bytes before = provisioned_image();
    plant(backup_path(0x1000), wifi0_copy());
    image_bytes flash = before;
    std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
    flash_run r = on_flash(flash, with(SIZE_4K, {"--no-erase"}), {"-i", "2"});
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE + expand(PUT_BACK) + OLD_WIFI0);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_FALSE(backup_left(0x1000));
}

// A copy directory on FAT (a shim says so) would give the copy a new inode number at the
// next mount, and the tool would refuse its own copy after a power cut: a rewrite is
// refused there before anything is saved or erased. A write in place needs no copy.
// A copy directory on a file system that cannot keep a copy through a power cut and a
// reboot takes none: a rewrite is refused before anything is saved or erased, and a write
// in place, which needs no copy, lands. Only the copy directory's own file system counts:
// the one mounted there when it exists, the one it is made on (its parent's) when not.
enum unfit_place {
    EVERY_FILE_SYSTEM,
    COPY_DIRECTORY_ALONE, // a file system of its own, in a parent that is not of that type
    PARENT_ALONE,         // the parent's, with the copy directory a file system of its own
    PARENT_MAKES_IT,      // the parent's, where the copy directory is still to be made
};

struct unfit_case {
    const char *name;
    const char *magic; // the file system's, as statfs gives it
    const char *why;   // null: the rewrite lands
    unfit_place place = EVERY_FILE_SYSTEM;
};

void PrintTo(const unfit_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashUnfitCopies : public Flash, public ::testing::WithParamInterface<unfit_case> {};

TEST_P(FlashUnfitCopies, TakeNoCopy) {
    const unfit_case &c = GetParam();
    std::string copy_dir = BOARDMAC_COPY_DIR, parent = copy_dir.substr(0, copy_dir.rfind('/'));
    std::string mount = c.place == EVERY_FILE_SYSTEM      ? ""
                        : c.place == COPY_DIRECTORY_ALONE ? " STATFS_MOUNT=" + copy_dir
                                                          : " STATFS_MOUNT=" + parent;
    std::string script = std::string("STATFS_TYPE=") + c.magic + mount + " LD_PRELOAD='" +
                         STATFS_FAT +
                         "' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                         "\"$0\" \"$@\"";
    image_bytes before = provisioned_image();
    if (c.place == PARENT_MAKES_IT)
        next_copies = backup_dir + "/absent";
    flash_run rewrite = on_flash_command(before, SIZE_4K, shell_with_tool(script, WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    if (c.why == nullptr) {
        expect_wifi0_written(rewrite, before);
        EXPECT_EQ(rewrite.counts.erases, 1u);
    } else {
        EXPECT_EQ(rewrite.run.out, WIFI0_ECHOES + "Cannot keep copies of /dev/mtd5 in " + copy_dir +
                                       ": " + copy_dir + " is " + c.why + "\n");
        EXPECT_EQ(rewrite.run.status, 0);
        EXPECT_EQ(rewrite.counts.erases, 0u);
        EXPECT_TRUE(rewrite.after == before) << describe_difference(before, rewrite.after);
    }
    EXPECT_FALSE(backup_left(0x1000));

    if (c.place == PARENT_MAKES_IT)
        next_copies = backup_dir + "/absent";
    flash_run in_place =
        on_flash_command(erased_image(), SIZE_4K, shell_with_tool(script, WIFI0_NEW));
    expect_wifi0_written(in_place, erased_image());
}

const char *const FAT = "on FAT, which renumbers its files";
const char *const RAM = "on RAM, which a reboot empties: wait for the flash file system";

INSTANTIATE_TEST_SUITE_P(
    FileSystems, FlashUnfitCopies,
    ::testing::Values(
        unfit_case{"fat", "4d44", FAT}, unfit_case{"exfat", "2011BAB0", FAT},
        unfit_case{"tmpfs", "01021994", RAM}, unfit_case{"ramfs", "858458F6", RAM},
        unfit_case{"fat_copy_directory_alone", "4d44", FAT, COPY_DIRECTORY_ALONE},
        unfit_case{"fat_parent_alone", "4d44", nullptr, PARENT_ALONE},
        unfit_case{"fat_parent_makes_the_copy_directory", "4d44", FAT, PARENT_MAKES_IT},
        unfit_case{"exfat_copy_directory_alone", "2011BAB0", FAT, COPY_DIRECTORY_ALONE},
        unfit_case{"exfat_parent_alone", "2011BAB0", nullptr, PARENT_ALONE},
        unfit_case{"exfat_parent_makes_the_copy_directory", "2011BAB0", FAT, PARENT_MAKES_IT}),
    [](const ::testing::TestParamInfo<unfit_case> &info) { return std::string(info.param.name); });

// The MTD DataFlash driver reports a page as both its erase size and its write size: such
// a chip is rewritten like any other.
TEST_F(Flash, WriteSizeEqualToTheEraseSizeIsAccepted) {
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, with(SIZE_4K, {"--writesize", "4096"}), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    EXPECT_EQ(r.counts.erases, 1u);
}

// A write size of 0 says any byte can be programmed: such a chip is written.
TEST_F(Flash, WriteSizeZeroIsAccepted) {
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, with(SIZE_4K, {"--writesize", "0"}), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
}

// A missing copy directory is made, the tool's user's alone, by the first rewrite, and is
// on storage in its parent before anything is saved in it: otherwise a power cut during
// the erase could take the directory, and the copy with it.
TEST_F(Flash, FirstRewriteMakesTheCopyDirectory) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    next_copies = backup_dir + "/absent";
    std::string log = scratch_dir() + "/trace";
    std::string script = traced(log, "mkdirat,fsync,openat") +
                         "; echo \"status $?\"; stat -c '%a %U' " + BOARDMAC_COPY_DIR + "; ls -A " +
                         BOARDMAC_COPY_DIR;
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(before, SIZE_4K, shell_with_tool(script, WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT + "status 1\n700 root\n");
    EXPECT_TRUE(r.after == wifi0_new(before));

    std::string trace = trace_of(log);
    std::smatch made;
    ASSERT_TRUE(
        std::regex_search(trace, made, std::regex(R"(mkdirat\((\d+), "boardmac", 0700\)\s+= 0)")))
        << trace;
    size_t synced = trace.find("fsync(" + made[1].str() + ")", made.position(0));
    size_t saved = trace.find("\"mtd5.tmp\"", made.position(0));
    EXPECT_LT(synced, saved) << "the parent is synced before the copy is saved:\n" << trace;
}

// A special file at a copy's name is never opened: opening a device node can have effects
// of its own (a watchdog starts), and a FIFO's writer would see a reader.
TEST_F(Flash, SpecialFileAtACopysNameIsNeverOpened) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(mkfifo(backup_path(0x1000).c_str(), 0600), 0);
    std::string log = scratch_dir() + "/trace";
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, SIZE_4K, shell_with_tool(traced(log, "openat,open"), {"-i", "2"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE + replaced(NO_PUT_BACK, "@COPY@", printed_path(0x1000)) +
                             NOT_OURS + "\n" + TORN + OLD_WIFI0);
    std::string trace = trace_of(log);
    EXPECT_NE(trace.find("\"/dev/mtd5\""), std::string::npos) << trace;
    EXPECT_EQ(trace.find(copy_name(0x1000)), std::string::npos) << trace;
}

// SIGTERM while the copy is being written is held off like one during the erase: the run
// ends once the write has landed and been confirmed, and leaves no temporary copy.
TEST_F(Flash, SignalWhileTheCopyIsSaved) {
    std::string copies = copies_on_simulator();
    std::string mark = scratch_dir() + "/saving";
    std::string script = "env --default-signal \"$0\" \"$@\" & pid=$!; while [ ! -e '" + mark +
                         "' ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; kill -TERM $pid; "
                         "wait $pid; echo \"status $?\"; ls -A '" +
                         copies + "'";
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, with(SIZE_4K, {"--copies-delay", "300", "--copies-mark", mark}),
                         shell_with_tool(script, WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT + "status 143\n");
    EXPECT_TRUE(r.after == wifi0_new(before)) << describe_difference(wifi0_new(before), r.after);
    EXPECT_EQ(r.counts.erases, 1u);
}

// A locked block whose write-back fails is locked again all the same.
TEST_F(Flash, LockedBlockIsLockedAgainAfterAFailedWriteBack) {
    image_bytes before = provisioned_image();
    seeing_locks();
    flash_run r = on_flash(
        before, with(SIZE_4K, {"--locked", "0x1000", "--fail-write", "1", "--fail-write", "2"}),
        WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    const std::string &echoes = WIFI0_ECHOES;
    EXPECT_EQ(r.run.out, echoes + "Cannot write /dev/mtd5 at 0x1000: Input/output error\n" +
                             "Kept the old contents of /dev/mtd5 at 0x1000 in " +
                             printed_path(0x1000) + "\n");
    EXPECT_EQ(r.counts.locked, std::vector<unsigned long>{0x1000});
}

// Reads interrupted by a signal (EINTR) and writes that take part of what they are given
// are carried on until whole.
struct io_case {
    const char *name;
    std::vector<std::string> sim;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const io_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashPartialIo : public Flash, public ::testing::WithParamInterface<io_case> {};

TEST_P(FlashPartialIo, IsCarriedOn) {
    const io_case &c = GetParam();
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, with(SIZE_4K, c.sim), c.args);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, c.out);
    image_bytes want = c.args.size() > 2 ? wifi0_new(before) : before;
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
}

INSTANTIATE_TEST_SUITE_P(
    Io, FlashPartialIo,
    ::testing::Values(
        io_case{
            "display_read_interrupted", {"--eintr-read", "1"}, {"-i", "2"}, SHOW_LINE + OLD_WIFI0},
        // Reads 1 to 3 are the fields, read 4 the block before its erase.
        io_case{"block_read_interrupted", {"--eintr-read", "4"}, WIFI0_NEW, WIFI0_NEW_OUT},
        io_case{"short_writes", {"--short-write"}, WIFI0_NEW, WIFI0_NEW_OUT}),
    [](const ::testing::TestParamInfo<io_case> &info) { return std::string(info.param.name); });

// Only the flags change, and the change sets a bit: the block is rewritten, not programmed.
TEST_F(Flash, FlagsThatSetABitRewriteTheBlock) {
    image_bytes before = patched(wifi0_new(provisioned_image()), 0x1021, {0x01});
    flash_run r = on_flash(before, SIZE_4K, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    EXPECT_EQ(r.counts.erases, 1u);
}

// A second writer started while the first holds the lock (saving its copy, slowly) plans
// from what the flash holds once the first is done. The second writes back the old
// address and flags over a block whose label is already there: planned from the bytes
// before the first run, it would find nothing to do and confirm a write that is not there.
TEST_F(Flash, SecondWriterPlansAfterTheFirst) {
    copies_on_simulator();
    std::string mark = scratch_dir() + "/saving", out = scratch_dir();
    std::string script =
        "\"$0\" \"$@\" -i 2 -m 0A:1B:2C:00:00:02 -f 3 >'" + out + "/a' & a=$!; while [ ! -e '" +
        mark +
        "' ] && kill -0 $a 2>/dev/null; do sleep 0.01; done; "
        "\"$0\" \"$@\" -i 2 -m 02:00:00:00:00:20 -f 2; echo \"status $?\"; wait $a";
    image_bytes before = patched(wifi0_new(provisioned_image()), 0x1002, {2, 0, 0, 0, 0, 0x20});
    before = patched(before, 0x1021, {0x02});
    flash_run r =
        on_flash_command(before, with(SIZE_4K, {"--copies-delay", "300", "--copies-mark", mark}),
                         shell_with_tool(script, {}));
    SKIP_IF_NO_SIMULATOR();
    // (On a loaded machine the first may be done before the second looks: no wait then.)
    EXPECT_EQ(without_waiting(r.run.out),
              "wmac0.MAC[0]=02\nwmac0.MAC[1]=00\nwmac0.MAC[2]=00\nwmac0.MAC[3]=00\n"
              "wmac0.MAC[4]=00\nwmac0.MAC[5]=20\n"
              "wifi0 Hardware Address:02:00:00:00:00:20\nwifi0 OpFlag:0x02\nstatus 1\n");
    EXPECT_EQ(r.run.status, 1) << "the first writer's status";
    EXPECT_TRUE(r.after == before)
        << describe_difference(before, r.after) << ": the second writer's bytes, last";
    EXPECT_EQ(r.counts.erases, 2u) << "one rewrite each";
}

TEST_F(Flash, LockedBlockIsLockedAgain) {
    image_bytes before = provisioned_image();
    seeing_locks();
    flash_run r = on_flash(before, with(SIZE_4K, {"--locked", "0x1000"}), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    EXPECT_EQ(r.counts.locked, std::vector<unsigned long>{0x1000});
    EXPECT_FALSE(backup_left(0x1000));
}

std::string text_of(const std::string &path) {
    image_bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// A partition locked whole, as a serial chip protects it: the simulator's answers then hold
// for the block that the tool unlocks (it gets no range, flashsim.cpp).
std::vector<std::string> all_locked(const std::vector<std::string> &sim) {
    return with(sim, {"--all-locked"});
}

// The blocks of the partition but the one at `unlocked`, as the simulator lists those
// locked at the end.
std::vector<unsigned long> locked_blocks(unsigned long unlocked = 0x10000) {
    std::vector<unsigned long> locked;
    for (unsigned long at = 0; at < 0x10000; at += 0x1000)
        if (at != unlocked)
            locked.push_back(at);
    return locked;
}

const std::string LEFT_UNLOCKED = "Left /dev/mtd5 unlocked at 0x0000 (" + EIO_TEXT +
                                  "): lock it again with flash_lock /dev/mtd5 0x0000 16\n";

// Once the fields are written and read back, a relock that fails says what is unlocked
// and how to lock it, and the write stands.
TEST_F(Flash, FailedRelockIsReportedButTheWriteStands) {
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, all_locked(with(SIZE_4K, {"--fail-lock", "1"})), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + LEFT_UNLOCKED + WIFI0_NEW_OUT.substr(WIFI0_ECHOES.size()));
    EXPECT_EQ(r.run.status, 1);
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(r.counts.locked, locked_blocks(0x1000));
    EXPECT_FALSE(backup_left(0x1000));
}

// Nothing is locked before the block holds its bytes: serial NOR's lock also sets SRWD,
// and with the write-protect pin held low a lock before the erase would refuse the unlock
// after it. The only lock comes last.
TEST_F(Flash, NothingIsLockedBeforeTheBlockHoldsItsBytes) {
    image_bytes before = provisioned_image();
    std::string log = seeing_locks();
    flash_run r = on_flash(before, all_locked(SIZE_4K), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT);
    std::string ranges = "\n" + text_of(log);
    size_t lock = ranges.find("\nlock ");
    EXPECT_EQ(lock, ranges.rfind("\nlock ")) << ranges << "one lock";
    EXPECT_GT(lock, ranges.rfind("\nunlock ")) << ranges << "after the unlock";
    EXPECT_EQ(r.counts.locked, locked_blocks());
}

// The ranges the tool asks the chip to lock, unlock and answer for (tests/shims/lock_ranges.c:
// a line each, with the answer, minus errno on a failure), and what it prints, for runs of
// locked blocks and chips that misbehave. A 4 KiB block at 0x1000 is radio 0's.
struct lock_range_case {
    const char *name;
    std::vector<std::string> sim;
    size_t size;     // the partition's
    std::string out; // after the echo lines
    int status;
    std::string ranges;                // the lock ioctls, in order
    std::vector<unsigned long> locked; // at the end
};

void PrintTo(const lock_range_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashLockRanges : public Flash, public ::testing::WithParamInterface<lock_range_case> {};

const std::string WIFI0_CONFIRMED = WIFI0_NEW_OUT.substr(WIFI0_ECHOES.size());

std::vector<unsigned long> blocks_from(unsigned long from, unsigned long to) {
    std::vector<unsigned long> blocks;
    for (unsigned long at = from; at < to; at += 0x1000)
        blocks.push_back(at);
    return blocks;
}

// The queries of a relock's check, block by block from `from` to `to`, each answered 1.
std::string checked(unsigned long from, unsigned long to) {
    std::string lines;
    char line[48];
    for (unsigned long at = from; at < to; at += 0x1000) {
        std::snprintf(line, sizeof(line), "query 0x%lx+0x1000 1\n", at);
        lines += line;
    }
    return lines;
}

TEST_P(FlashLockRanges, AreAskedInOrder) {
    const lock_range_case &c = GetParam();
    image_bytes before = provisioned_image(c.size);
    std::string log = seeing_locks();
    flash_run r = on_flash(before, with(SIZE_4K, c.sim), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + c.out);
    EXPECT_EQ(r.run.status, c.status);
    EXPECT_EQ(text_of(log), c.ranges);
    EXPECT_EQ(r.counts.locked, c.locked);
    image_bytes want = c.status == 1 ? wifi0_new(before) : before;
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(r.counts.erases, c.status == 1 ? 1u : 0u);
}

const std::string LEFT_BLOCK = "Left /dev/mtd5 unlocked at 0x1000 (" + EIO_TEXT +
                               "): lock it again with flash_lock /dev/mtd5 0x1000 1\n";
// The run of locked blocks around radio 0's block, found block by block.
const std::string BLOCK_ALONE_FOUND =
    "query 0x1000+0x1000 1\nquery 0x0+0x1000 0\nquery 0x2000+0x1000 0\n";
const std::string ALL_16_FOUND =
    "query 0x1000+0x1000 1\nquery 0x0+0x1000 1\n" + checked(0x2000, 0x10000);

INSTANTIATE_TEST_SUITE_P(
    Locks, FlashLockRanges,
    ::testing::Values(
        // A run inside the partition: the block alone is unlocked, and locked again.
        lock_range_case{"run_inside_the_partition",
                        {"--locked", "0x1000"},
                        0x10000,
                        WIFI0_CONFIRMED,
                        1,
                        BLOCK_ALONE_FOUND + "unlock 0x1000+0x1000 0\nquery 0x1000+0x1000 0\n"
                                            "lock 0x1000+0x1000 0\nquery 0x1000+0x1000 1\n",
                        {0x1000}},
        // A run of one block whose relock fails: the write stands, and the line says so.
        lock_range_case{"run_of_one_block_relock_fails",
                        {"--locked", "0x1000", "--fail-lock", "1"},
                        0x10000,
                        LEFT_BLOCK + WIFI0_CONFIRMED,
                        1,
                        BLOCK_ALONE_FOUND + "unlock 0x1000+0x1000 0\nquery 0x1000+0x1000 0\n"
                                            "lock 0x1000+0x1000 -5\n",
                        {}},
        // MEMISLOCKED answered, MEMUNLOCK not: nothing is erased, the lock stays.
        lock_range_case{"islocked_without_unlock",
                        {"--locked", "0x1000", "--unlock-errno", "95"},
                        0x10000,
                        "Cannot unlock /dev/mtd5 at 0x1000: Operation not supported\n",
                        0,
                        BLOCK_ALONE_FOUND + "unlock 0x1000+0x1000 -95\n",
                        {0x1000}},
        // A chip that takes a lock and does not make it, or locks only the first block of the
        // range: the write stands, and the line names the run.
        lock_range_case{"lock_taken_not_made",
                        {"--locked", "0x1000", "--lock-not-made"},
                        0x10000,
                        LEFT_BLOCK + WIFI0_CONFIRMED,
                        1,
                        BLOCK_ALONE_FOUND + "unlock 0x1000+0x1000 0\nquery 0x1000+0x1000 0\n"
                                            "lock 0x1000+0x1000 0\nquery 0x1000+0x1000 0\n",
                        {}},
        lock_range_case{
            "lock_of_fewer_blocks",
            {"--all-locked", "--unlock-whole-only", "--lock-first-only"},
            0x10000,
            "Left /dev/mtd5 unlocked at 0x0000 (" + EIO_TEXT +
                "): lock it again with flash_lock /dev/mtd5 0x0000 16\n" + WIFI0_CONFIRMED,
            1,
            ALL_16_FOUND + "unlock 0x1000+0x1000 -22\nunlock 0x0+0x10000 0\n"
                           "query 0x1000+0x1000 0\nlock 0x0+0x10000 0\nquery 0x0+0x1000 1\n"
                           "query 0x1000+0x1000 0\n",
            {0}},
        // A serial chip's partition protected whole, of 12 blocks (not a power of two): the
        // block alone is refused, the run whole unlocked and locked again.
        lock_range_case{"partition_of_twelve_blocks",
                        {"--all-locked", "--unlock-whole-only"},
                        0xC000,
                        WIFI0_CONFIRMED,
                        1,
                        "query 0x1000+0x1000 1\nquery 0x0+0x1000 1\n" + checked(0x2000, 0xC000) +
                            "unlock 0x1000+0x1000 -22\nunlock 0x0+0xc000 0\nquery 0x1000+0x1000 0\n"
                            "lock 0x0+0xc000 0\n" +
                            checked(0, 0xC000),
                        blocks_from(0, 0xC000)},
        // A kernel that cannot answer MEMISLOCKED (before Linux 2.6.36): the block is unlocked
        // alone, said to be left so, and never locked by the tool.
        lock_range_case{
            "islocked_unanswered",
            {"--locked", "0x1000", "--islocked-errno", "25"},
            0x10000,
            "Left /dev/mtd5 unlocked at 0x1000 (Inappropriate ioctl for device): "
            "lock it again with flash_lock /dev/mtd5 0x1000 1\n" +
                WIFI0_CONFIRMED,
            1,
            "query 0x1000+0x1000 -25\nunlock 0x1000+0x1000 0\nquery 0x1000+0x1000 -25\n",
            {}}),
    [](const ::testing::TestParamInfo<lock_range_case> &info) {
        return std::string(info.param.name);
    });

// A write that would only clear bits is made as a rewrite on a locked block, so that its
// copy's record tells a run after a cut what to lock again; the lock is as it was.
TEST_F(Flash, LockedBlockIsRewrittenNotProgrammedInPlace) {
    image_bytes before = erased_image();
    flash_run r = on_flash(before, all_locked(SIZE_4K), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT);
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(r.counts.erases_at[0x1000], 1u);
    EXPECT_EQ(r.counts.locked, locked_blocks());
}

// The same write fits a partition whose last block, of the smallest erase size that splits
// no field, holds the flags byte.
TEST_F(Flash, FieldInThePartitionsLastBlockFits) {
    std::vector<std::string> args = {"-i", "3", "-m", "0A:1B:2C:00:00:02", "-f", "3"};
    flash_run r = on_flash(erased_image(0x5040), {"--erasesize", "0x20"}, args);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, "wmac1.MAC[0]=0a\nwmac1.MAC[1]=1b\nwmac1.MAC[2]=2c\nwmac1.MAC[3]=00\n"
                         "wmac1.MAC[4]=00\nwmac1.MAC[5]=02\n"
                         "wifi1 Hardware Address:0A:1B:2C:00:00:02\nwifi1 OpFlag:0x03\n");
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.after[0x5021], 0x03);
}

TEST_F(Flash, LargestErasableBlockFitsTheCopy) {
    image_bytes before = provisioned_image(256 * 1024);
    flash_run r = on_flash(before, {"--erasesize", "0x40000"}, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    EXPECT_EQ(r.counts.erases_at[0], 1u);
}

// A geometry the tool cannot handle is refused before anything is read, erased or written.
struct geometry_refusal {
    const char *name;
    size_t partition;
    std::vector<std::string> sim; // the chip's geometry
    std::vector<std::string> args;
    std::string refusal;
};

void PrintTo(const geometry_refusal &c, std::ostream *os) {
    *os << c.name;
}

class FlashGeometryRefused : public Flash,
                             public ::testing::WithParamInterface<geometry_refusal> {};

TEST_P(FlashGeometryRefused, NothingIsTouched) {
    const geometry_refusal &c = GetParam();
    image_bytes before = provisioned_image(c.partition);
    flash_run r = on_flash(before, c.sim, c.args);
    SKIP_IF_NO_SIMULATOR();
    std::string out = r.run.out.substr(r.run.out.rfind(']') + 5);
    EXPECT_EQ(out, c.refusal + "\n");
    EXPECT_EQ(r.run.status, 0);
    EXPECT_EQ(r.counts.erases, 0u);
    EXPECT_EQ(r.counts.programmed, 0u);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    if (c.refusal.find(" at 0x") != std::string::npos)
        return; // the geometry is sound: only the field does not fit

    // A display on such a chip shows the address, and never steps through its blocks by
    // that erase size or reads a copy that long, whatever lies in the copy directory.
    write_file(backup_path(0x0000), image_bytes(0x80000 + 100, 0x00));
    flash_run shown =
        on_flash_command(before, c.sim, with({"timeout", "20"}, boardmac_command({"-i", "2"})));
    EXPECT_EQ(shown.run.out, "No MAC Address\nWiFi0 HW Address:02:00:00:00:00:20\tOpFlag:0x02\n");
    EXPECT_EQ(shown.run.status, 0);
    EXPECT_TRUE(shown.after == before) << describe_difference(before, shown.after);
    EXPECT_TRUE(backup_left(0x0000));
}

const std::string REFUSED = "Cannot write /dev/mtd5";

INSTANTIATE_TEST_SUITE_P(
    Refusals, FlashGeometryRefused,
    ::testing::Values(
        geometry_refusal{"no_erase_size",
                         0x10000,
                         {"--erasesize", "0"},
                         WIFI0_NEW,
                         REFUSED + ": it needs erasing but reports an erase size of 0"},
        geometry_refusal{"not_a_power_of_two",
                         0x10000,
                         {"--erasesize", "3000"},
                         WIFI0_NEW,
                         REFUSED + ": its erase size 0xBB8 is not a power of two"},
        geometry_refusal{"larger_than_partition",
                         0x8000,
                         {"--erasesize", "0x10000"},
                         WIFI0_NEW,
                         REFUSED +
                             ": its erase size 0x10000 is larger than the partition (0x8000)"},
        geometry_refusal{"larger_than_copy",
                         0x80000,
                         {"--erasesize", "0x80000"},
                         WIFI0_NEW,
                         REFUSED + ": its erase size 0x80000 is larger than the 0x40000 bytes "
                                   "it can copy"},
        geometry_refusal{"not_whole_blocks",
                         0x10800,
                         {"--erasesize", "0x1000"},
                         WIFI0_NEW,
                         REFUSED + ": its size 0x10800 is not a whole number of 0x1000-byte "
                                   "erase blocks"},
        // A block cannot be programmed to its end in units of 3, or of more than a block.
        geometry_refusal{"write_size_not_a_power_of_two", 0x10000,
                         with(SIZE_4K, {"--writesize", "3"}), WIFI0_NEW,
                         REFUSED + ": its write size 0x3 is not a power of two"},
        geometry_refusal{"write_size_larger_than_a_block", 0x10000,
                         with(SIZE_4K, {"--writesize", "8192"}), WIFI0_NEW,
                         REFUSED + ": its write size 0x2000 is larger than its erase size "
                                   "(0x1000)"},
        // Blocks of 16 bytes split the label (0x1008 to 0x101B) at 0x1010: its copy and record
        // would tell of one block, and half the label is in the next.
        geometry_refusal{"blocks_split_a_field",
                         0x10000,
                         {"--erasesize", "16"},
                         WIFI0_NEW,
                         REFUSED + ": its erase size 0x10 splits a field between two blocks (it "
                                   "takes 0x20 or more)"},
        // And blocks of 2 split the wired addresses too.
        geometry_refusal{"blocks_split_the_wired_addresses",
                         0x10000,
                         {"--erasesize", "2"},
                         WIFI0_NEW,
                         REFUSED + ": its erase size 0x2 splits a field between two blocks (it "
                                   "takes 0x20 or more)"},
        // The flags byte at 0x5021 is one byte past a partition that ends there.
        geometry_refusal{"field_a_byte_past_the_end",
                         0x5020,
                         {"--erasesize", "0x20"},
                         {"-i", "3", "-m", "0A:1B:2C:00:00:02", "-f", "3"},
                         REFUSED + " at 0x5021: the partition ends at 0x5020"},
        geometry_refusal{"field_past_the_end",
                         0x2000,
                         {"--erasesize", "0x1000"},
                         {"-i", "3", "-m", "0A:1B:2C:00:00:02", "-f", "3"},
                         REFUSED + " at 0x5002: the partition ends at 0x2000"}),
    [](const ::testing::TestParamInfo<geometry_refusal> &info) {
        return std::string(info.param.name);
    });

// A signal from another process or the terminal while the block is erased takes effect
// only once the block is whole again: it holds its old bytes or the new ones, never 0xFF.
struct signal_case {
    const char *name;
    int signal;
    std::vector<std::string> sim;
};

void PrintTo(const signal_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashSignal : public Flash, public ::testing::WithParamInterface<signal_case> {};

TEST_P(FlashSignal, BlockIsNeverLeftErased) {
    const signal_case &c = GetParam();
    std::string mark = scratch_dir() + "/erasing";
    // env --default-signal: a background job of a non-interactive shell ignores INT.
    std::string script = "env --default-signal \"$0\" \"$@\" & pid=$!; "
                         "while [ ! -e '" +
                         mark +
                         "' ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; "
                         "kill -" +
                         std::to_string(c.signal) + " $pid; wait $pid; echo $?";
    std::vector<std::string> command = shell_with_tool(script, WIFI0_NEW);

    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(
        before, with(c.sim, {"--erase-delay", "300", "--erase-mark", mark}), command);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_NEW_OUT + std::to_string(128 + c.signal) + "\n")
        << "the signal still ends the run, once the write has landed and been confirmed";
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(r.counts.erases, 1u);
    EXPECT_FALSE(backup_left(c.sim[1] == "4096" ? 0x1000 : 0x0000));
}

INSTANTIATE_TEST_SUITE_P(Signals, FlashSignal,
                         ::testing::Values(signal_case{"term_4k", SIGTERM, SIZE_4K},
                                           signal_case{"int_4k", SIGINT, SIZE_4K},
                                           signal_case{"hup_4k", SIGHUP, SIZE_4K},
                                           signal_case{"term_64k", SIGTERM, SIZE_64K},
                                           signal_case{"int_64k", SIGINT, SIZE_64K},
                                           signal_case{"hup_64k", SIGHUP, SIZE_64K}),
                         [](const ::testing::TestParamInfo<signal_case> &info) {
                             return std::string(info.param.name);
                         });

// A rewrite cut short (power lost, or kill -9) at any instant leaves its block in any state
// a NOR chip can be left in, and its copy. The next run, whichever it is, puts the block
// back first, or finishes the write. A cut is the simulator losing power at the mark
// (nothing more is erased, programmed or removed) and the tool killed there; the partition
// is read as the cut left it, then the next run starts once the chip is powered again.
enum cut_phase {
    IN_SAVE,
    IN_PREPROGRAM,
    IN_PULSES,
    IN_VERIFY,
    IN_PROGRAM,
    IN_READ_BACK,
    IN_COMMIT
};

// The simulator's options that pause the rewrite at `phase`, creating `mark` there.
std::vector<std::string> pause_at(cut_phase phase, const std::string &mark) {
    const char *erase_phase[] = {"", "preprogram", "pulses", "verify"};
    switch (phase) {
    case IN_SAVE:
        return {"--copies-delay", "300", "--copies-mark", mark};
    case IN_PREPROGRAM:
    case IN_PULSES:
    case IN_VERIFY:
        return {"--erase-delay", "300", "--erase-phase", erase_phase[phase], "--erase-mark", mark};
    case IN_PROGRAM:
        return {"--write-delay", "300", "--write-mark", mark};
    case IN_READ_BACK:
        return {"--readback-delay", "300", "--readback-mark", mark};
    case IN_COMMIT:
        return {"--copies-unlink-delay", "300", "--copies-unlink-mark", mark};
    }
    return {};
}

// Why the block `now`, as a cut at `phase` left it, is not what a cut there leaves; empty
// when it is. `old` and `now` are the block's bytes before the rewrite and after it.
std::string not_as_cut(cut_phase phase, const image_bytes &old, const image_bytes &fresh,
                       const image_bytes &now) {
    size_t zeroed = 0, mixed = 0, programmed = 0, neither = 0;
    size_t half = now.size() / 2, erased_in_first_half = 0, erased_in_second_half = 0;
    for (size_t i = 0; i < now.size(); ++i) {
        zeroed += now[i] == 0x00 && old[i] != 0x00;
        mixed += now[i] != old[i] && now[i] != fresh[i] && now[i] != 0x00 && now[i] != 0xFF;
        programmed += now[i] == fresh[i] && fresh[i] != 0xFF;
        neither += now[i] != 0xFF && now[i] != fresh[i];
        (i < half ? erased_in_first_half : erased_in_second_half) += now[i] == 0xFF;
    }
    switch (phase) {
    case IN_SAVE:
        return now == old ? "" : "the block is not its old bytes";
    case IN_PREPROGRAM:
        return zeroed != 0 && mixed == 0 && now != old ? ""
                                                       : "the block is not half pre-programmed";
    case IN_PULSES:
        return mixed > now.size() / 4 ? "" : "the block is not a mix of bits";
    case IN_VERIFY:
        return erased_in_first_half == half && erased_in_second_half < half
                   ? ""
                   : "the block is not half verified";
    case IN_PROGRAM:
        return neither == 0 && programmed != 0 && now != fresh ? ""
                                                               : "the block is not half written";
    case IN_READ_BACK:
    case IN_COMMIT:
        return now == fresh ? "" : "the block is not its new bytes";
    }
    return "";
}

struct cut_case {
    const char *name;
    cut_phase phase;
    std::string then; // what runs after the cut: "show" (-i 2), "write" (the same write
                      // again), "two shows" (two displays at once)
    std::vector<std::string> sim;
    std::string out; // @COPY@ stands for the copy's path, @NEW@ for WIFI0_NEW_OUT's
                     // confirmations, @ECHO@ for its echo lines
    int status;
    bool written; // the flash ends with the new bytes, else with the old ones
    bool copy_left;
    bool big = false; // 64 KiB erase blocks: the block at 0x0000 holds radio 0's fields
};

void PrintTo(const cut_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashCut : public Flash, public ::testing::WithParamInterface<cut_case> {};

TEST_P(FlashCut, NextRunPutsTheBlockBack) {
    const cut_case &c = GetParam();
    std::string work = scratch_dir();
    std::string mark = work + "/mark", cut = work + "/cut", at_cut = work + "/at-cut.bin";
    std::string write = "\"$0\" \"$@\" -i 2 -m 0A:1B:2C:00:00:02 -f 3";
    std::string show = "\"$0\" \"$@\" -i 2";
    std::string then = c.then == "show"    ? show
                       : c.then == "write" ? write
                                           : show + " >'" + work + "/a' & " + show + " >'" + work +
                                                 "/b'; wait; cat '" + work + "/a' '" + work + "/b'";
    // The read waits for the operation the chip is in (the simulator serves one at a time).
    std::string script = write + " >/dev/null & w=$!; while [ ! -e '" + mark +
                         "' ] && kill -0 $w 2>/dev/null; do sleep 0.01; done; touch '" + cut +
                         "'; kill -9 $w; wait $w; dd if=/dev/mtd5 of='" + at_cut +
                         "' bs=4096 2>/dev/null; rm '" + cut + "'; " + then;
    unsigned block_at = c.big ? 0x0000 : 0x1000, block_len = c.big ? 0x10000 : 0x1000;
    std::vector<std::string> sim = with(c.big ? SIZE_64K : SIZE_4K, pause_at(c.phase, mark));
    sim = with(with(sim, {"--cut", cut}), c.sim);
    if (c.phase == IN_SAVE || c.phase == IN_COMMIT)
        copies_on_simulator(); // its copy directory is the one the cut reaches
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(before, sim, shell_with_tool(script, {}));
    SKIP_IF_NO_SIMULATOR();
    image_bytes left = read_file(at_cut);
    ASSERT_EQ(left.size(), before.size()) << "the partition as the cut left it";
    EXPECT_EQ(not_as_cut(c.phase, old_block_of(before, block_at, block_len),
                         old_block_of(wifi0_new(before), block_at, block_len),
                         old_block_of(left, block_at, block_len)),
              "");
    std::string out = expand(c.out);
    if (c.big)
        out = replaced(replaced(out, printed_path(0x1000), printed_path(0x0000)), "at 0x1000",
                       "at 0x0000");
    // Of two displays at once, either may be the one that puts the block back, and the other
    // may have waited for it.
    size_t second = out.find(SHOW_LINE, 1);
    std::string got = c.then == "two shows" ? without_waiting(r.run.out) : r.run.out;
    if (c.then == "two shows" && got != out)
        out = out.substr(second) + out.substr(0, second);
    EXPECT_EQ(got, out);
    EXPECT_EQ(r.run.status, c.status);
    image_bytes want = c.written ? wifi0_new(before) : before;
    if (c.copy_left) {
        image_bytes want_copy =
            bound_to(backup_path(block_at), board_copy(before, block_at, block_len, wifi0_fields()),
                     block_len);
        image_bytes copy = read_file(backup_path(block_at));
        EXPECT_TRUE(copy == want_copy) << describe_difference(want_copy, copy);
    } else {
        EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
        EXPECT_FALSE(backup_left(block_at));
    }
}

const std::string FINISHED =
    "Finished the interrupted write of /dev/mtd5 at 0x1000; removed @COPY@\n";

INSTANTIATE_TEST_SUITE_P(
    Cuts, FlashCut,
    ::testing::Values(
        // A cut in the save leaves a temporary copy, and the block as it was.
        cut_case{"in_save_then_show", IN_SAVE, "show", {}, SHOW_LINE + OLD_WIFI0, 0, false, false},
        // In the erase's pre-program (zeros over half the block), its pulses (a mix of bits)
        // or its verify (half the block erased): the block is put back.
        cut_case{"in_preprogram_then_show",
                 IN_PREPROGRAM,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false},
        cut_case{"in_pulses_then_show",
                 IN_PULSES,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false},
        cut_case{"in_verify_then_show",
                 IN_VERIFY,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false},
        cut_case{"in_pulses_then_write",
                 IN_PULSES,
                 "write",
                 {},
                 "@ECHO@" + PUT_BACK + "@NEW@",
                 1,
                 true,
                 false},
        cut_case{"in_program_then_show",
                 IN_PROGRAM,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false},
        cut_case{"in_program_then_write",
                 IN_PROGRAM,
                 "write",
                 {},
                 "@ECHO@" + PUT_BACK + "@NEW@",
                 1,
                 true,
                 false},
        // The new bytes are whole from the read-back on: the write is finished.
        cut_case{"in_read_back_then_show",
                 IN_READ_BACK,
                 "show",
                 {},
                 SHOW_LINE + FINISHED + NEW_WIFI0,
                 0,
                 true,
                 false},
        cut_case{"in_commit_then_show",
                 IN_COMMIT,
                 "show",
                 {},
                 SHOW_LINE + FINISHED + NEW_WIFI0,
                 0,
                 true,
                 false},
        // Two displays at once: one puts the block back, under the exclusive lock; the other
        // waits for it and finds nothing left to do.
        cut_case{"in_pulses_then_two_shows",
                 IN_PULSES,
                 "two shows",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0 + SHOW_LINE + OLD_WIFI0,
                 0,
                 false,
                 false},
        // The put-back's own erase fails: the copy stays, and the display shows what the block
        // holds (cut in the verify: its first half erased).
        cut_case{"put_back_fails",
                 IN_VERIFY,
                 "show",
                 {"--fail-erase", "2"},
                 SHOW_LINE + "Cannot erase /dev/mtd5 at 0x1000: Input/output error\n" +
                     "Kept the old contents of /dev/mtd5 at 0x1000 in @COPY@\n" + TORN +
                     ERASED_WIFI0,
                 0,
                 false,
                 true},
        // 64 KiB blocks: the partition is one block, that of radio 0 and the wired ports.
        cut_case{"in_preprogram_then_show_64k",
                 IN_PREPROGRAM,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false,
                 true},
        cut_case{"in_pulses_then_show_64k",
                 IN_PULSES,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false,
                 true},
        cut_case{"in_verify_then_show_64k",
                 IN_VERIFY,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false,
                 true},
        cut_case{"in_program_then_show_64k",
                 IN_PROGRAM,
                 "show",
                 {},
                 SHOW_LINE + PUT_BACK + OLD_WIFI0,
                 0,
                 false,
                 false,
                 true},
        cut_case{"in_read_back_then_show_64k",
                 IN_READ_BACK,
                 "show",
                 {},
                 SHOW_LINE + FINISHED + NEW_WIFI0,
                 0,
                 true,
                 false,
                 true}),
    [](const ::testing::TestParamInfo<cut_case> &info) { return std::string(info.param.name); });

// What a cut at other points leaves, laid out by hand: the block in some state, and in the
// copy directory the copy (or a temporary one) as the cut run left it.
enum block_state { OLD_BYTES, NEW_BYTES, FIRST_HALF_ERASED, NEW_FIELDS_SECOND_HALF_ERASED };

struct left_case {
    const char *name;
    block_state block;
    bool temporary; // the copy is a temporary one, cut during its save: half the block
    std::vector<std::string> sim;
    std::vector<std::string> args;
    std::string out; // @COPY@, @ECHO@ and @NEW@ as in the cuts above
    int status;
    bool written;
    unsigned erases;
    bool copy_left;
    unsigned version = 5; // the copy's record's: 1 and 2 have no witness here
    bool big = false;     // 64 KiB erase blocks: the copy is of the only block, at 0x0000
};

void PrintTo(const left_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashLeftOver : public Flash, public ::testing::WithParamInterface<left_case> {};

TEST_P(FlashLeftOver, IsPutRight) {
    const left_case &c = GetParam();
    image_bytes before = provisioned_image();
    unsigned block_at = c.big ? 0x0000 : 0x1000, block_len = c.big ? 0x10000 : 0x1000;
    image_bytes copy =
        c.version == 1
            ? journal_copy(old_block_of(before, block_at, block_len), block_at, wifi0_fields())
            : board_copy(before, block_at, block_len, wifi0_fields(), c.version);
    if (c.temporary)
        write_file(backup_dir + "/boardmac/mtd5.tmp",
                   image_bytes(copy.begin(), copy.begin() + 0x800));
    else
        plant(backup_path(block_at), copy, block_len);
    bool new_fields = c.block == NEW_BYTES || c.block == NEW_FIELDS_SECOND_HALF_ERASED;
    image_bytes flash = new_fields ? wifi0_new(before) : before;
    if (c.block == FIRST_HALF_ERASED)
        std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
    if (c.block == NEW_FIELDS_SECOND_HALF_ERASED)
        std::fill(flash.begin() + 0x1800, flash.begin() + 0x2000, 0xFF);
    flash_run r = on_flash(flash, with(c.big ? SIZE_64K : SIZE_4K, c.sim), c.args);
    SKIP_IF_NO_SIMULATOR();
    std::string out = expand(c.out);
    if (c.big)
        out = replaced(replaced(out, printed_path(0x1000), printed_path(0x0000)), "at 0x1000",
                       "at 0x0000");
    EXPECT_EQ(r.run.out, out);
    EXPECT_EQ(r.run.status, c.status);
    EXPECT_EQ(r.counts.erases, c.erases);
    image_bytes want = c.copy_left ? flash : c.written ? wifi0_new(before) : before;
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(backup_left(block_at), c.copy_left);
    struct stat st;
    EXPECT_NE(lstat((backup_dir + "/boardmac/mtd5.tmp").c_str(), &st), 0)
        << "a temporary copy never outlives the next run that holds the exclusive lock";
}

INSTANTIATE_TEST_SUITE_P(
    LeftOver, FlashLeftOver,
    ::testing::Values(
        // Cut after the copy was saved, before the erase: the block is whole; the copy goes,
        // and nothing is written.
        left_case{"copy_of_a_whole_block",
                  OLD_BYTES,
                  false,
                  {},
                  {"-i", "2"},
                  SHOW_LINE +
                      "The interrupted write of /dev/mtd5 at 0x1000 had not changed it; removed "
                      "@COPY@\n" +
                      OLD_WIFI0,
                  0,
                  false,
                  0,
                  false},
        // Cut after the read-back, before the commit: the write landed whole, and is finished
        // without an erase.
        left_case{"copy_beside_new_bytes",
                  NEW_BYTES,
                  false,
                  {},
                  {"-i", "2"},
                  SHOW_LINE +
                      "Finished the interrupted write of /dev/mtd5 at 0x1000; removed @COPY@\n" +
                      NEW_WIFI0,
                  0,
                  true,
                  0,
                  false},
        // Copies that nothing beyond their own bytes witnesses (saved before records had a
        // fingerprint, or fingerprinted where the block is the whole partition) beside a
        // block that holds their old or their new bytes whole: nothing is written, and they
        // are only removed.
        left_case{"copy_without_a_witness_of_a_whole_block",
                  OLD_BYTES,
                  false,
                  {},
                  {"-i", "2"},
                  SHOW_LINE +
                      "The interrupted write of /dev/mtd5 at 0x1000 had not changed it; removed "
                      "@COPY@\n" +
                      OLD_WIFI0,
                  0,
                  false,
                  0,
                  false,
                  1},
        left_case{"copy_without_a_witness_of_the_only_block_beside_new_bytes",
                  NEW_BYTES,
                  false,
                  {},
                  {"-i", "2"},
                  SHOW_LINE +
                      "Finished the interrupted write of /dev/mtd5 at 0x1000; removed @COPY@\n" +
                      NEW_WIFI0,
                  0,
                  true,
                  0,
                  false,
                  2,
                  true},
        // Cut in the write-back: the fields hold their new bytes, but the block's second half
        // is still erased. Only a whole block is rolled forward.
        left_case{"new_fields_beside_an_erased_half",
                  NEW_FIELDS_SECOND_HALF_ERASED,
                  false,
                  {},
                  {"-i", "2"},
                  SHOW_LINE + PUT_BACK + OLD_WIFI0,
                  0,
                  false,
                  1,
                  false},
        // A display removes a temporary copy too: no writer can be saving one meanwhile.
        left_case{"temporary_copy_then_show",
                  OLD_BYTES,
                  true,
                  {},
                  {"-i", "2"},
                  SHOW_LINE + OLD_WIFI0,
                  0,
                  false,
                  0,
                  false},
        // Cut during the save: the erase never started; the write goes ahead.
        left_case{
            "temporary_copy", OLD_BYTES, true, {}, WIFI0_NEW, WIFI0_NEW_OUT, 1, true, 1, false},
        // A read-only partition cannot be put right: the display says where the copy is.
        left_case{"read_only_partition",
                  FIRST_HALF_ERASED,
                  false,
                  {"--deny-write-open"},
                  {"-i", "2"},
                  SHOW_LINE +
                      "An interrupted write left /dev/mtd5 at 0x1000 unfinished; its old "
                      "contents are in @COPY@\n" +
                      TORN + ERASED_WIFI0,
                  0,
                  false,
                  0,
                  true}),
    [](const ::testing::TestParamInfo<left_case> &info) { return std::string(info.param.name); });

// When a put-back itself fails, the steps by hand of docs/by-hand.md put the block back, locked
// again only if it was.
// What the check of docs/by-hand.md prints of the wifi0 copy: the address its old bytes hold,
// and the one the cut write was putting there.
const std::string WIFI0_CHECKED =
    "  wifi0 02:00:00:00:00:20, was being written 0A:1B:2C:00:00:02\n";

// How the block stands when the steps run: locked, open, or open though the write had found
// it locked (a cut after the tool's unlock), which the check says and the steps are told.
enum by_hand_lock { HAND_LOCKED, HAND_OPEN, HAND_LEFT_OPEN };

std::string by_hand_name(by_hand_lock lock) {
    return lock == HAND_LOCKED ? "locked" : lock == HAND_OPEN ? "unlocked" : "left_open";
}

class FlashByHand : public Flash, public ::testing::WithParamInterface<by_hand_lock> {};

TEST_P(FlashByHand, PutsTheBlockBackAsItsStepsSay) {
    if (system("command -v mtd_debug >/dev/null && command -v flash_unlock >/dev/null") != 0)
        GTEST_SKIP() << "mtd-utils is not installed (scripts/test installs it)";
    bool locked = GetParam() == HAND_LOCKED, left_open = GetParam() == HAND_LEFT_OPEN;
    std::string check = readme_block("copy-check", 2, BY_HAND_PATH);
    std::string steps = readme_block("put-back-by-hand", 1, BY_HAND_PATH);
    ASSERT_NE(check, "") << "docs/by-hand.md has no check of a copy";
    ASSERT_NE(steps, "") << "docs/by-hand.md has no steps by hand";
    image_bytes before = provisioned_image();
    image_bytes flash = before;
    std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
    std::string copy = printed_path(0x1000);
    // Left open: the copy of a write that had found the block locked, cut after its unlock,
    // and restored from a backup, which the display refuses, touching no lock.
    std::string first = "Cannot erase /dev/mtd5 at 0x1000: Input/output error\nKept the old "
                        "contents of /dev/mtd5 at 0x1000 in " +
                        copy + "\n";
    if (left_open) {
        write_file(backup_path(0x1000), board_copy(provisioned_image(), 0x1000, 0x1000,
                                                   wifi0_fields(), 5, {0x1000, 0x1000}));
        first = replaced(NO_PUT_BACK, "@COPY@", copy) + NOT_SAVED_HERE + "\n";
    } else {
        plant(backup_path(0x1000), wifi0_copy());
    }
    // The display's put-back fails (its erase), then the check and the steps, the steps once
    // more (run again after the block was put back, they stop before they erase anything),
    // then a display again.
    std::string script = "\"$0\" \"$@\"; copy=" + copy + " at=0x1000 len=4096" +
                         (left_open ? " locked=yes" : "") + "\n" + check +
                         "sum=$(sha256sum \"$copy\" | cut -c1-64)\n" + steps + steps +
                         "\"$0\" \"$@\"";
    std::vector<std::string> sim = with(SIZE_4K, {"--fail-erase", "1"});
    if (locked)
        sim = with(sim, {"--locked", "0x1000"});
    seeing_locks(); // MEMISLOCKED answered for each block: the run is the block alone
    flash_run r = on_flash_command(flash, sim, shell_with_tool(script, {"-i", "2"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE + first + TORN + ERASED_WIFI0 + "the copy of 0x1000 is whole\n" +
                             WIFI0_CHECKED +
                             (left_open ? "  the write found 0x1000+0x1000 locked: put it back "
                                          "with locked=yes\n"
                                        : "") +
                             "put back\n" + SHOW_LINE + OLD_WIFI0);
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_FALSE(backup_left(0x1000));
    EXPECT_EQ(r.counts.locked, locked || left_open ? std::vector<unsigned long>{0x1000}
                                                   : std::vector<unsigned long>{});
}

INSTANTIATE_TEST_SUITE_P(Lock, FlashByHand,
                         ::testing::Values(HAND_LOCKED, HAND_OPEN, HAND_LEFT_OPEN),
                         [](const ::testing::TestParamInfo<by_hand_lock> &info) {
                             return by_hand_name(info.param);
                         });

// The check of a copy in docs/by-hand.md, run on a PC before the steps by hand, passes only a copy
// that is whole and this block's.
struct check_case {
    const char *name;
    image_bytes copy;
    std::string verdict;
    unsigned at = 0x1000, len = 0x1000; // the block's
};

void PrintTo(const check_case &c, std::ostream *os) {
    *os << c.name;
}

class ByHandCopyCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(ByHandCopyCheck, Says) {
    if (system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string check = readme_block("copy-check", 2, BY_HAND_PATH);
    ASSERT_NE(check, "") << "docs/by-hand.md has no check of a copy";
    const check_case &c = GetParam();
    std::string copy = scratch_dir() + "/mtd5-0x1000.bin";
    write_file(copy, c.copy);
    tool_run r = run_captured(
        {"/bin/sh", "-c",
         "copy=\"$0\" at=" + std::to_string(c.at) + " len=" + std::to_string(c.len) + "\n" + check,
         copy});
    char at[16];
    std::snprintf(at, sizeof(at), "0x%X", c.at);
    EXPECT_EQ(r.out, "the copy of " + std::string(at) + " is " + c.verdict + "\n");
}

image_bytes with_byte_flipped(image_bytes bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ByHandCopyCheck,
    ::testing::Values(
        // A whole copy of the radio's block: wifi0's old address is the one it holds.
        check_case{"whole", wifi0_copy(),
                   "whole\n" + WIFI0_CHECKED.substr(0, WIFI0_CHECKED.size() - 1)},
        // The write had found the block locked: the steps are told to lock it again.
        check_case{
            "whole_of_a_locked_block",
            board_copy(provisioned_image(), 0x1000, 0x1000, wifi0_fields(), 5, {0x1000, 0x1000}),
            "whole\n" + WIFI0_CHECKED +
                "  the write found 0x1000+0x1000 locked: put it back with locked=yes"},
        check_case{"whole_block_of_64k", board_copy(provisioned_image(), 0, 0x10000, {}),
                   "whole\n  eth0 02:00:00:00:00:10\n  eth1 02:00:00:00:00:11\n"
                   "  wifi0 02:00:00:00:00:20\n  wifi1 02:00:00:00:00:21",
                   0, 0x10000},
        check_case{"old_byte_damaged", with_byte_flipped(wifi0_copy(), 0x100),
                   "NOT USABLE: stop here"},
        check_case{"record_byte_damaged", with_byte_flipped(wifi0_copy(), 0x1000 + 50),
                   "NOT USABLE: stop here"},
        check_case{"of_another_block",
                   journal_copy(old_block_of(provisioned_image(), 0x5000), 0x5000, {}),
                   "NOT USABLE: stop here"},
        check_case{"without_a_record", old_block_of(provisioned_image()), "NOT USABLE: stop here"}),
    [](const ::testing::TestParamInfo<check_case> &info) { return std::string(info.param.name); });

// A write-back that fails after the erase keeps the copy; running the same command again
// puts the old block back, then writes: the board never ends on an erased block that the
// run calls written.
TEST_F(Flash, RetryAfterAFailedWriteBackEndsWhole) {
    std::string write = "\"$0\" \"$@\" -i 2 -m 0A:1B:2C:00:00:02 -f 3";
    std::string script = write + "; echo \"status $?\"; " + write;
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, with(SIZE_4K, {"--fail-write", "1", "--fail-write", "2"}),
                         shell_with_tool(script, {}));
    SKIP_IF_NO_SIMULATOR();
    const std::string &echoes = WIFI0_ECHOES;
    std::string copy = printed_path(0x1000);
    EXPECT_EQ(r.run.out, echoes + "Cannot write /dev/mtd5 at 0x1000: Input/output error\n" +
                             "Kept the old contents of /dev/mtd5 at 0x1000 in " + copy +
                             "\nstatus 0\n" + echoes +
                             "Put back the old contents of /dev/mtd5 at 0x1000 from " + copy +
                             "\n" + WIFI0_NEW_OUT.substr(echoes.size()));
    EXPECT_EQ(r.run.status, 1);
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_FALSE(backup_left(0x1000));
}

// The commit's own failures, after a good write-back: the copy's removal, or the directory
// sync that makes it durable. The block holds the new bytes, but the run does not say it
// wrote them (status 0, no confirmation); the copy is still there when its removal failed.
// A directory that cannot be synced at all (EINVAL) is no failure.
struct commit_case {
    const char *name;
    std::vector<std::string> sim;
    std::string out; // @ECHO@, @NEW@ and @COPY@ as in the cuts above
};

void PrintTo(const commit_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashCommit : public Flash, public ::testing::WithParamInterface<commit_case> {};

TEST_P(FlashCommit, SaysWhatItCouldNotFinish) {
    const commit_case &c = GetParam();
    std::string copies = copies_on_simulator();
    std::string script = "\"$0\" \"$@\"; echo \"status $?\"; ls -A '" + copies + "'";
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, with(SIZE_4K, c.sim), shell_with_tool(script, WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, expand(c.out));
    EXPECT_TRUE(r.after == wifi0_new(before)) << describe_difference(wifi0_new(before), r.after);
    EXPECT_EQ(r.counts.erases, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Commit, FlashCommit,
    ::testing::Values(
        commit_case{
            "removal_fails",
            {"--copies-fail-unlink"},
            "@ECHO@Cannot remove @COPY@: Read-only file system\nstatus 0\nmtd5-0x1000.bin\n"},
        // The save's directory sync is the first, the commit's the second.
        commit_case{"removal_not_synced",
                    {"--copies-fail-fsyncdir-from", "2"},
                    "@ECHO@Cannot remove @COPY@: Input/output error\nstatus 0\n"},
        commit_case{
            "directory_sync_unsupported", {"--copies-fsyncdir-einval"}, "@ECHO@@NEW@status 1\n"}),
    [](const ::testing::TestParamInfo<commit_case> &info) { return std::string(info.param.name); });

// A copy found by a display, on a block that a cut left with its first half erased: what the
// display does with it, on the partition's last block and on a chip of one block too, and
// when its storage or the flash misbehaves. Nothing is erased unless the copy checks out.
struct planted_case {
    const char *name;
    std::vector<std::string> sim; // geometry and faults
    size_t partition;
    unsigned block_at, block_len;
    std::vector<new_field> fields; // of the write that saved the copy
    std::vector<std::string> args;
    std::string out; // after "No MAC Address"; @COPY@ stands for the copy
    bool put_back;   // the flash ends with the board's bytes, else as the cut left it
    bool copy_left;
    unsigned version = 5; // the copy's record's
    long long high = -1;  // bound as if its file's inode number had these high 32 bits
    unsigned notes = 0;   // other files in the copy directory, listed before the copy
};

void PrintTo(const planted_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashPlanted : public Flash, public ::testing::WithParamInterface<planted_case> {};

TEST_P(FlashPlanted, Display) {
    const planted_case &c = GetParam();
    image_bytes board = provisioned_image(c.partition);
    std::string planted = scratch_dir() + "/copy";
    write_file(planted, c.version == 1
                            ? journal_copy(old_block_of(board, c.block_at, c.block_len), c.block_at,
                                           c.fields)
                            : board_copy(board, c.block_at, c.block_len, c.fields, c.version));
    image_bytes flash = board;
    std::fill(flash.begin() + c.block_at, flash.begin() + c.block_at + c.block_len / 2, 0xFF);
    std::string copy = printed_path(c.block_at);
    std::string copies = copies_on_simulator();
    // The simulator lists its entries in the order of their names: the notes come first.
    std::string notes;
    for (unsigned i = 1; i <= c.notes; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "a-note-%03u\n", i);
        notes += name;
    }
    std::string script = (notes.empty() ? ""
                                        : "for n in " + replaced(notes, "\n", " ") + "; do : >'" +
                                              copies + "'/$n; done; ") +
                         plant_command(planted, copy, c.block_len, c.high) +
                         " && \"$0\" \"$@\"; echo \"status $?\"; ls -A '" + copies + "'";
    flash_run r = on_flash_command(flash, c.sim, shell_with_tool(script, c.args));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE + replaced(c.out, "@COPY@", copy) + "status 0\n" + notes +
                             (c.copy_left ? copy_name(c.block_at) + "\n" : ""));
    image_bytes want = c.put_back ? board : flash;
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(r.counts.erases, c.put_back ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, FlashPlanted,
    ::testing::Values(
        planted_case{"last_block_of_the_partition",
                     SIZE_4K,
                     0x6000,
                     0x5000,
                     0x1000,
                     {{0x5002, {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x03}}, {0x5008, label_field()}},
                     {"-i", "3"},
                     "Put back the old contents of /dev/mtd5 at 0x5000 from @COPY@\n"
                     "WiFi1 HW Address:02:00:00:00:00:21\tOpFlag:0x01\n",
                     true,
                     false},
        planted_case{"only_block_of_the_partition",
                     SIZE_64K,
                     0x10000,
                     0x0000,
                     0x10000,
                     wifi0_fields(),
                     {"-i", "2"},
                     "Put back the old contents of /dev/mtd5 at 0x0000 from @COPY@\n" + OLD_WIFI0,
                     true,
                     false},
        // Bound to its file but saved before copies were stamped: its inode number and file
        // system id are shared by boards of one jffs2 layout, so on the only block nothing
        // proves it this board's.
        planted_case{"bound_copy_of_the_only_block_without_a_stamp",
                     SIZE_64K,
                     0x10000,
                     0x0000,
                     0x10000,
                     wifi0_fields(),
                     {"-i", "2"},
                     replaced(NO_PUT_BACK, "0x1000", "0x0000") + UNPROVED + "\n" + TORN +
                         ERASED_WIFI0,
                     false,
                     true,
                     4},
        // A record of the greatest length the format allows: three fields of the longest
        // length a write has.
        planted_case{"record_of_the_greatest_length",
                     SIZE_4K,
                     0x10000,
                     0x1000,
                     0x1000,
                     {{0x1002, image_bytes(20, 0x11)},
                      {0x1100, image_bytes(20, 0x22)},
                      {0x1200, image_bytes(20, 0x33)}},
                     {"-i", "2"},
                     PUT_BACK + OLD_WIFI0,
                     true,
                     false},
        // The same of a version 3 copy (the lock a flag in its record): its binding alone
        // witnesses it, and that is not enough either.
        planted_case{"bound_version_3_copy_of_the_only_block",
                     SIZE_64K,
                     0x10000,
                     0x0000,
                     0x10000,
                     wifi0_fields(),
                     {"-i", "2"},
                     replaced(NO_PUT_BACK, "0x1000", "0x0000") + UNPROVED + "\n" + TORN +
                         ERASED_WIFI0,
                     false,
                     true,
                     3},
        // Inode numbers of 64 bits: the binding holds the high 32 as well, and they are
        // compared. A copy bound to a file whose number differs from its own there alone is
        // another file.
        planted_case{"inode_number_past_32_bits",
                     with(SIZE_4K, {"--copies-inode-base", "0x100000000"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     PUT_BACK + OLD_WIFI0,
                     true,
                     false},
        planted_case{"inode_number_differs_in_its_high_32_bits",
                     with(SIZE_4K, {"--copies-inode-base", "0x100000000"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     NO_PUT_BACK + NOT_SAVED_HERE + "\n" + TORN + ERASED_WIFI0,
                     false,
                     true,
                     5,
                     0},
        // A copy directory whose listing takes more than one call: the copy comes after 40
        // other files, past the first 512 bytes of entries.
        planted_case{"copy_listed_past_the_first_512_bytes",
                     SIZE_4K,
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     PUT_BACK + OLD_WIFI0,
                     true,
                     false,
                     5,
                     -1,
                     40},
        // A copy saved before records had a fingerprint proves nothing of the board it was
        // saved on: a block that holds neither its old bytes nor its new ones is left.
        planted_case{"copy_saved_without_a_fingerprint",
                     SIZE_4K,
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     NO_PUT_BACK + UNPROVED + "\n" + TORN + ERASED_WIFI0,
                     false,
                     true,
                     1},
        // So does one whose fingerprint covered the whole partition, when that is its block.
        planted_case{"fingerprinted_copy_of_the_only_block",
                     SIZE_64K,
                     0x10000,
                     0x0000,
                     0x10000,
                     wifi0_fields(),
                     {"-i", "2"},
                     replaced(NO_PUT_BACK, "0x1000", "0x0000") + UNPROVED + "\n" + TORN +
                         ERASED_WIFI0,
                     false,
                     true,
                     2},
        // One that did cover bytes outside its block is put back on its fingerprint.
        planted_case{"fingerprinted_copy",
                     SIZE_4K,
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     PUT_BACK + OLD_WIFI0,
                     true,
                     false,
                     2},
        // Blocks of 32 bytes, the smallest the layout takes: the flags' block at 0x1020 lies off
        // a 1 KiB boundary, and the fingerprint's pieces stop at it, so the block is never
        // part of its own fingerprint.
        planted_case{"block_of_32_bytes_off_a_1k_boundary",
                     {"--erasesize", "32"},
                     0x10000,
                     0x1020,
                     0x20,
                     {{0x1021, {0x03}}},
                     {"-i", "2"},
                     "Put back the old contents of /dev/mtd5 at 0x1020 from @COPY@\n" + OLD_WIFI0,
                     true,
                     false},
        // A put-back that cannot unlock the block writes nothing, and keeps its copy.
        planted_case{"put_back_cannot_unlock",
                     with(SIZE_4K, {"--unlock-errno", "1"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     "Cannot unlock /dev/mtd5 at 0x1000: Operation not permitted\n"
                     "Kept the old contents of /dev/mtd5 at 0x1000 in @COPY@\n" +
                         TORN + ERASED_WIFI0,
                     false,
                     true},
        // The block holds the old bytes again before the removal is tried, and says so.
        planted_case{"removal_fails_after_the_put_back",
                     with(SIZE_4K, {"--copies-fail-unlink"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     PUT_BACK + "Cannot remove @COPY@: Read-only file system\n" + TORN + OLD_WIFI0,
                     true,
                     true},
        planted_case{"copy_shrinks_once_looked_at",
                     with(SIZE_4K, {"--copies-shrink-on-read"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     NO_PUT_BACK + "it changed while it was read\n" + TORN + ERASED_WIFI0,
                     false,
                     true},
        // The first read of the partition compares the block with the copy; the fingerprint,
        // outside the block, comes next.
        planted_case{"flash_read_fails_for_the_fingerprint",
                     with(SIZE_4K, {"--fail-read", "2"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     "Cannot read /dev/mtd5 at 0x0000: Input/output error\n" + TORN + ERASED_WIFI0,
                     false,
                     true},
        // The block's first piece already differs from the old bytes and the new: the
        // comparison reads no further, the fingerprint takes 60 reads of 1 KiB (the 15 other
        // blocks of 4 KiB), and the 62nd read is the put-back's read-back (which fails: the
        // block holds its old bytes, and the copy is kept).
        planted_case{"put_back_reads_no_further_than_the_first_piece",
                     with(SIZE_4K, {"--fail-read", "62"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     "Cannot read /dev/mtd5 at 0x1000: Input/output error\n"
                     "Kept the old contents of /dev/mtd5 at 0x1000 in @COPY@\n" +
                         TORN + OLD_WIFI0,
                     true,
                     true},
        planted_case{"flash_read_fails_in_the_comparison",
                     with(SIZE_4K, {"--fail-read", "1"}),
                     0x10000,
                     0x1000,
                     0x1000,
                     wifi0_fields(),
                     {"-i", "2"},
                     "Cannot read /dev/mtd5 at 0x1000: Input/output error\n" + TORN + ERASED_WIFI0,
                     false,
                     true}),
    [](const ::testing::TestParamInfo<planted_case> &info) {
        return std::string(info.param.name);
    });

// A cut after the read-back left the new bytes whole and the copy: the roll-forward's commit
// is the copy's removal. When that fails, nothing says the write was finished, the copy
// stays for the next run, and a write stops there, with nothing written on top.
struct roll_forward_case {
    const char *name;
    std::vector<std::string> args;
    std::string out; // @COPY@ the copy
};

void PrintTo(const roll_forward_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashRollForward : public Flash, public ::testing::WithParamInterface<roll_forward_case> {};

TEST_P(FlashRollForward, RemovalFails) {
    const roll_forward_case &c = GetParam();
    image_bytes flash = wifi0_new(provisioned_image());
    std::string planted = scratch_dir() + "/copy";
    write_file(planted, wifi0_copy());
    std::string copy = printed_path(0x1000);
    std::string copies = copies_on_simulator();
    std::string script = plant_command(planted, copy) +
                         " && \"$0\" \"$@\"; echo \"status $?\"; ls -A '" + copies + "'";
    flash_run r = on_flash_command(flash, with(SIZE_4K, {"--copies-fail-unlink"}),
                                   shell_with_tool(script, c.args));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, replaced(c.out, "@COPY@", copy) + "status 0\nmtd5-0x1000.bin\n");
    EXPECT_TRUE(r.after == flash) << describe_difference(flash, r.after);
    EXPECT_EQ(r.counts.erases, 0u);
    EXPECT_EQ(r.counts.programmed, 0u);
}

const std::string NOT_REMOVED = "Cannot remove @COPY@: Read-only file system\n";

INSTANTIATE_TEST_SUITE_P(
    Commit, FlashRollForward,
    ::testing::Values(
        roll_forward_case{"display", {"-i", "2"}, SHOW_LINE + NOT_REMOVED + TORN + NEW_WIFI0},
        roll_forward_case{"write",
                          {"-i", "0", "-m", "0A1B2C000001"},
                          "mac0.MAC[0]=0a\nmac0.MAC[1]=1b\nmac0.MAC[2]=2c\n"
                          "mac0.MAC[3]=00\nmac0.MAC[4]=00\nmac0.MAC[5]=01\n" +
                              NOT_REMOVED}),
    [](const ::testing::TestParamInfo<roll_forward_case> &info) {
        return std::string(info.param.name);
    });

// A signal during a put-back's erase is held off as during a rewrite: the block is whole
// again before the run ends.
TEST_F(Flash, SignalDuringAPutBack) {
    std::string mark = scratch_dir() + "/erasing";
    image_bytes before = provisioned_image();
    image_bytes flash = before;
    std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
    plant(backup_path(0x1000), wifi0_copy());
    std::string script = "env --default-signal \"$0\" \"$@\" & pid=$!; while [ ! -e '" + mark +
                         "' ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; kill -TERM $pid; "
                         "wait $pid; echo \"status $?\"";
    flash_run r =
        on_flash_command(flash, with(SIZE_4K, {"--erase-delay", "300", "--erase-mark", mark}),
                         shell_with_tool(script, {"-i", "2"}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, SHOW_LINE + expand(PUT_BACK) + "status 143\n");
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_FALSE(backup_left(0x1000));
}

// A FIFO at the temporary copy's name is removed like a temporary copy, never opened: the
// write goes ahead (under a time limit, so that a run that hangs on it fails).
TEST_F(Flash, FifoAtTheTemporaryNameIsRemoved) {
    ASSERT_EQ(mkfifo((backup_dir + "/boardmac/mtd5.tmp").c_str(), 0600), 0);
    image_bytes before = provisioned_image();
    flash_run r =
        on_flash_command(before, SIZE_4K, with({"timeout", "20"}, boardmac_command(WIFI0_NEW)));
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
    struct stat st;
    EXPECT_NE(lstat((backup_dir + "/boardmac/mtd5.tmp").c_str(), &st), 0);
}

// A signal held off during a failed rewrite ends the run only once what it printed is out:
// a script that sends stdout to a file still learns where the copy is.
TEST_F(Flash, HeldSignalLetsTheKeptLineOut) {
    std::string work = scratch_dir();
    std::string mark = work + "/erasing", out = work + "/out";
    std::string script = "env --default-signal \"$0\" \"$@\" >'" + out + "' & pid=$!; " +
                         "while [ ! -e '" + mark +
                         "' ] && kill -0 $pid 2>/dev/null; do sleep 0.01; done; "
                         "kill -TERM $pid; wait $pid; echo $?; cat '" +
                         out + "'";
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(before,
                                   with(SIZE_4K, {"--fail-write", "1", "--fail-write", "2",
                                                  "--erase-delay", "300", "--erase-mark", mark}),
                                   shell_with_tool(script, WIFI0_NEW));
    SKIP_IF_NO_SIMULATOR();
    const std::string &echoes = WIFI0_ECHOES;
    EXPECT_EQ(r.run.out, "143\n" + echoes +
                             "Cannot write /dev/mtd5 at 0x1000: Input/output error\n"
                             "Kept the old contents of /dev/mtd5 at 0x1000 in " +
                             printed_path(0x1000) + "\n");
    EXPECT_TRUE(backup_left(0x1000));
}

// A reader that has gone away does not turn a write that landed into a death by SIGPIPE.
TEST_F(Flash, ClosedPipeStillGivesTheWritesStatus) {
    // stdout is a pipe whose reading end is closed before the tool starts.
    std::vector<std::string> command = {
        "python3", "-c",
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "print(subprocess.run(sys.argv[1:], stdout=w).returncode)\n"};
    std::vector<std::string> tool = boardmac_command(WIFI0_NEW);
    command.insert(command.end(), tool.begin(), tool.end());
    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(before, SIZE_4K, command);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, "1\n");
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
}

TEST_F(Flash, DisplayWaitsForARewriteInProgress) {
    std::string mark = scratch_dir() + "/erasing";
    std::string out_dir = scratch_dir();
    std::string script = "\"$0\" \"$@\" -i 2 -m 0A:1B:2C:00:00:02 -f 3 >'" + out_dir +
                         "/write' & w=$!; while [ ! -e '" + mark +
                         "' ] && kill -0 $w 2>/dev/null; do sleep 0.01; done; "
                         "\"$0\" \"$@\" -i 2; wait $w";
    std::vector<std::string> command = shell_with_tool(script, {});

    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(
        before, with(SIZE_4K, {"--erase-delay", "300", "--erase-mark", mark}), command);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(without_waiting(r.run.out), SHOW_LINE + NEW_WIFI0);
    EXPECT_EQ(r.run.status, 1) << "the write's status";
    image_bytes want = wifi0_new(before);
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
}

// An image on a file system that reports a failed write only at fsync or at close: the run
// is not done until the bytes are on storage.
class PlainFileFault : public Flash, public ::testing::WithParamInterface<const char *> {};

TEST_P(PlainFileFault, IsReported) {
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, {"--plain", GetParam()}, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    // The bytes were never known to be on storage: nothing confirms them.
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + "Cannot sync /dev/mtd5: Input/output error\n");
    EXPECT_EQ(r.run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(SyncOrClose, PlainFileFault,
                         ::testing::Values("--fail-fsync", "--fail-close"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param + 7);
                         });

// An image lands; on a file system that cannot sync (fsync answers EINVAL) as well.
class PlainFileWrite : public Flash, public ::testing::WithParamInterface<bool> {};

TEST_P(PlainFileWrite, Lands) {
    image_bytes before = provisioned_image();
    std::vector<std::string> sim = {"--plain"};
    if (GetParam())
        sim.push_back("--fsync-einval");
    flash_run r = on_flash(before, sim, WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
}

INSTANTIATE_TEST_SUITE_P(Sync, PlainFileWrite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "cannot_sync" : "syncs");
                         });

TEST_F(Flash, StuckByteOutsideTheFieldsIsHarmless) {
    // A stuck calibration byte keeps its value, which is what the rewrite puts back.
    image_bytes before = provisioned_image();
    flash_run r = on_flash(before, with(SIZE_4K, {"--stuck", "0x1100"}), WIFI0_NEW);
    SKIP_IF_NO_SIMULATOR();
    expect_wifi0_written(r, before);
}

// A writer stopped while it holds the lock (SIGSTOP, a debugger, a hung driver) holds up
// every later run for a bounded time only: each says that it waits, then that it gives up,
// with status 0 and nothing touched. `probes` run while the writer is stopped, each
// followed by its status; the writer then goes on and lands.
class FlashStoppedRun : public Flash {
  protected:
    flash_run with_writer_stopped(const std::string &probes) {
        std::string mark = scratch_dir() + "/erasing", out = scratch_dir() + "/writer";
        std::string script =
            "\"$0\" \"$@\" -i 2 -m 0A:1B:2C:00:00:02 -f 3 >'" + out + "' & w=$!; while [ ! -e '" +
            mark + "' ] && kill -0 $w 2>/dev/null; do sleep 0.01; done; kill -STOP $w; " + probes +
            "kill -CONT $w; wait $w; echo \"writer $?\"; cat '" + out + "'";
        return on_flash_command(before,
                                with(SIZE_4K, {"--erase-delay", "300", "--erase-mark", mark}),
                                shell_with_tool(script, {}));
    }

    void expect_writer_landed(const flash_run &r, const std::string &probes_out) {
        EXPECT_EQ(r.run.out, probes_out + "writer 1\n" + WIFI0_NEW_OUT);
        image_bytes want = wifi0_new(before);
        EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
        EXPECT_EQ(r.counts.erases, 1u) << "the stopped writer's erase alone";
    }

    image_bytes before = provisioned_image();
};

const std::string GIVES_UP = WAITING + "Cannot lock /dev/mtd5: another run still holds it\n";

TEST_F(FlashStoppedRun, DisplayAndWriterGiveUp) {
    // Under a time limit: a run that waits for ever ends with status 124.
    std::string quick = std::string("timeout 20 '") + QUICK_LOCK_BINARY + "'";
    flash_run r = with_writer_stopped(quick + " -i 2; echo \"status $?\"; " + quick +
                                      " -i 2 -m 0A:1B:2C:00:00:09 -f 3; echo \"status $?\"; ");
    SKIP_IF_NO_SIMULATOR();
    std::string echoes = replaced(WIFI0_ECHOES, "[5]=02", "[5]=09");
    expect_writer_landed(r, SHOW_LINE + GIVES_UP + "status 0\n" + echoes + GIVES_UP + "status 0\n");
}

// The shipped wait, a minute, measured from outside the tool; and the waiting line, at the
// first try that fails, and out of the tool before it waits: in its system calls, the line's
// write comes between the first failed flock and the first poll.
TEST_F(FlashStoppedRun, ShippedToolSaysSoAtOnceThenWaitsAMinute) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    std::string log = scratch_dir() + "/trace";
    flash_run r =
        with_writer_stopped("s=$(date +%s%N); timeout 90 env " + traced(log, "flock,write,poll") +
                            " -i 2; echo \"status $?\"; e=$(date +%s%N); echo "
                            "\"waited $(( (e - s) / 1000000 )) ms\"; ");
    SKIP_IF_NO_SIMULATOR();
    std::smatch waited;
    ASSERT_TRUE(std::regex_search(r.run.out, waited, std::regex("waited (\\d+) ms\n")))
        << r.run.out;
    long ms = std::stol(waited[1].str());
    EXPECT_GE(ms, 55000) << "the shipped build waits a minute";
    EXPECT_LE(ms, 75000) << "the shipped build waits a minute";
    expect_writer_landed(r, SHOW_LINE + GIVES_UP + "status 0\n" + waited[0].str());

    std::string trace = trace_of(log);
    size_t failed = trace.find("EAGAIN");    // the first try, which finds the lock held
    size_t said = trace.find("Waiting for"); // strace shows 32 bytes of a write
    size_t first_wait = trace.find("poll(");
    size_t second_try = trace.find("flock(", trace.find('\n', failed));
    ASSERT_NE(failed, std::string::npos) << trace;
    EXPECT_LT(failed, said) << trace.substr(0, 2000);
    EXPECT_LT(said, first_wait) << trace.substr(0, 2000);
    EXPECT_LT(said, second_try) << "one failed try before the line:\n" << trace.substr(0, 2000);
}

// Another run holds the shared lock (flock(1) stands in for a display that was stopped
// while it read): a display reads alongside it, with no wait; a display that finds a copy
// waits for the exclusive lock to put it back, and when that wait gives up it stops there,
// where it would otherwise show an address it could not vouch for.
struct shared_holder_case {
    const char *name;
    bool copy; // a cut rewrite left its copy, and the block's first half erased
    std::string out;
};

void PrintTo(const shared_holder_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashSharedHolder : public Flash, public ::testing::WithParamInterface<shared_holder_case> {};

TEST_P(FlashSharedHolder, Display) {
    const shared_holder_case &c = GetParam();
    image_bytes before = provisioned_image();
    if (c.copy) {
        plant(backup_path(0x1000), wifi0_copy());
        std::fill(before.begin() + 0x1000, before.begin() + 0x1800, 0xFF);
    }
    // The holder keeps the lock until the gate opens (-o: what it runs keeps no descriptor).
    std::string mark = scratch_dir() + "/holding", gate = scratch_dir() + "/gate";
    std::string script = "mkfifo '" + gate + "'; flock -s -o /dev/mtd5 sh -c \"touch '" + mark +
                         "'; read x <'" + gate + "'\" & h=$!; while [ ! -e '" + mark +
                         "' ]; do sleep 0.01; done; timeout 20 '" + QUICK_LOCK_BINARY +
                         "' -i 2; echo \"status $?\"; echo open >'" + gate + "'; wait $h";
    flash_run r = on_flash_command(before, SIZE_4K, shell_with_tool(script, {}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, c.out + "status 0\n");
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_EQ(backup_left(0x1000), c.copy);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, FlashSharedHolder,
    ::testing::Values(shared_holder_case{"reads_alongside", false, SHOW_LINE + OLD_WIFI0},
                      shared_holder_case{"gives_up_putting_back", true, SHOW_LINE + GIVES_UP}),
    [](const ::testing::TestParamInfo<shared_holder_case> &info) {
        return std::string(info.param.name);
    });

// A display that cannot open the partition for writing (strace makes its open answer
// EACCES, a second late) after its first look found a copy lets the shared lock go for that
// open, and takes it again before it reads: another run that put the copy back meanwhile
// (its erase slowed to 1.5 s) is waited for, and the display shows the block whole, never as
// that run's erase left it.
TEST_F(Flash, DisplayThatCannotWriteTakesTheLockAgainBeforeItReads) {
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    image_bytes before = provisioned_image();
    plant(backup_path(0x1000), wifi0_copy());
    image_bytes flash = before;
    std::fill(flash.begin() + 0x1000, flash.begin() + 0x1800, 0xFF);
    std::string work = scratch_dir(), log = work + "/trace";
    std::string script =
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -qq -o '" + log +
        "' -P /dev/mtd5 -e trace=openat -e inject=openat:error=EACCES:delay_enter=1000000:when=2 "
        "\"$0\" -i 2 >'" +
        work + "/shown' & d=$!; sleep 0.2; \"$0\" -i 0 >'" + work +
        "/other'; wait $d; echo \"status $?\"";
    flash_run r = on_flash_command(flash, with(SIZE_4K, {"--erase-delay", "1500"}),
                                   shell_with_tool(script, {}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, "status 0\n");
    image_bytes shown = read_file(work + "/shown"), other = read_file(work + "/other");
    EXPECT_EQ(std::string(shown.begin(), shown.end()), SHOW_LINE + WAITING + OLD_WIFI0);
    EXPECT_EQ(without_waiting(std::string(other.begin(), other.end())),
              SHOW_LINE + expand(PUT_BACK) + "eth0 HW Address:02:00:00:00:00:10\n");
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_FALSE(backup_left(0x1000));
}

// A write on a device that needs no erasing, which it overwrites in place, still takes the
// exclusive lock: it waits for another run that holds the device, and gives up writing
// nothing.
TEST_F(Flash, WriteOnADeviceThatNeedsNoEraseWaitsForTheLock) {
    image_bytes before = provisioned_image();
    std::string mark = scratch_dir() + "/holding", gate = scratch_dir() + "/gate";
    std::string script = "mkfifo '" + gate + "'; flock -s -o /dev/mtd5 sh -c \"touch '" + mark +
                         "'; read x <'" + gate + "'\" & h=$!; while [ ! -e '" + mark +
                         "' ]; do sleep 0.01; done; timeout 20 '" + QUICK_LOCK_BINARY +
                         "' -i 2 -m 0A:1B:2C:00:00:02 -f 3; echo \"status $?\"; echo open >'" +
                         gate + "'; wait $h";
    flash_run r =
        on_flash_command(before, with(SIZE_4K, {"--no-erase"}), shell_with_tool(script, {}));
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, WIFI0_ECHOES + GIVES_UP + "status 0\n");
    EXPECT_TRUE(r.after == before) << describe_difference(before, r.after);
    EXPECT_EQ(r.counts.programmed, 0u);
}

TEST_F(Flash, TwoRunsAtOnceBothLand) {
    // Both radios sit in erase block 0 of a 64 KiB chip, and both need bits set: without
    // the lock one run's erase and write-back could undo the other's.
    std::string out_dir = scratch_dir();
    std::string script = "\"$0\" \"$@\" -i 2 -m 0A:1B:2C:00:00:02 -f 3 >'" + out_dir +
                         "/a' & a=$!; " + "\"$0\" \"$@\" -i 3 -m 0A:1B:2C:00:00:03 -f 1 >'" +
                         out_dir + "/b' & b=$!; " +
                         "wait $a; sa=$?; wait $b; sb=$?; echo \"$sa $sb\"";
    std::vector<std::string> command = shell_with_tool(script, {});

    image_bytes before = provisioned_image();
    flash_run r = on_flash_command(before, SIZE_64K, command);
    SKIP_IF_NO_SIMULATOR();
    EXPECT_EQ(r.run.out, "1 1\n");
    EXPECT_EQ(r.run.status, 0);
    // Whichever starts second may have waited for the first.
    image_bytes a = read_file(out_dir + "/a"), b = read_file(out_dir + "/b");
    EXPECT_EQ(without_waiting(std::string(a.begin(), a.end())), WIFI0_NEW_OUT);
    EXPECT_EQ(without_waiting(std::string(b.begin(), b.end())),
              "wmac1.MAC[0]=0a\nwmac1.MAC[1]=1b\nwmac1.MAC[2]=2c\nwmac1.MAC[3]=00\n"
              "wmac1.MAC[4]=00\nwmac1.MAC[5]=03\n"
              "wifi1 Hardware Address:0A:1B:2C:00:00:03\nwifi1 OpFlag:0x01\n");
    image_bytes want = wifi0_new(before);
    want = patched(want, 0x5002, {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x03});
    want = patched(want, 0x5008, label_field());
    want = patched(want, 0x5021, {0x01});
    EXPECT_TRUE(r.after == want) << describe_difference(want, r.after);
    EXPECT_EQ(r.counts.erases, 2u) << "one erase for each run";
}

} // namespace
