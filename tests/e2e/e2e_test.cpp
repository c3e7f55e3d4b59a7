// The real binary on a stand-in for /dev/mtd5: stdout byte for byte, the exit status, and
// the whole partition before and after.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "images.h"
#include "readme.h"
#include "run_tool.h"
#include "tool_under_test.h"

extern char **environ;

namespace {

enum stand_in {
    ERASED,
    PROVISIONED,
    TINY,
    TWELVE_BYTES,
    ELEVEN_BYTES,
    EMPTY,
    READ_ONLY,
    NO_DEVICE,
    DIRECTORY,
    DEV_FULL,
    FULL,
    LOOP_DEVICE // the provisioned image behind a loop device: a block device
};

struct patch {
    size_t at;
    std::vector<unsigned char> bytes;
};

struct e2e_case {
    const char *name;
    stand_in device;
    std::vector<std::string> args;
    std::string out; // "@USAGE@" stands for the usage block
    int status;
    std::vector<patch> changes;
};

const std::vector<unsigned char> MAC_01 = {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x01};
const std::vector<unsigned char> MAC_02 = {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x02};

// The per-byte echo lines of MAC_01 (or of its first `n` bytes) for one record.
std::string echo(const char *record, const std::vector<unsigned char> &mac = MAC_01, int n = 6) {
    std::string s;
    char line[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof(line), "%s.MAC[%d]=%02x\n", record, i, mac[i]);
        s += line;
    }
    return s;
}

std::string usage(const std::string &name = boardmac_path()) {
    return "Usage:\n\t" + name +
           " -i <if_idx> -m <MAC> -f <opFlag>\n"
           "\t-i: Index number, 0: eth0, 1: eth1, 2: WiFi0, 3: WiFi1\n"
           "\t-m: MAC Address, Ex:0A1B2C000001\n"
           "\t-f: Modal operational configuration.\n"
           "\t    1: 5G Only, 2: 2G Only, 3: 5GHz & 2GHz\n\n";
}

const std::string RANGE = "The OpFlag value is out of range\n";
const std::string SHOW = "No MAC Address\n";
const std::string ONE_ADDR = "0A1B2C000001";

const std::vector<e2e_case> cases = {
    // Usage and the checks before any device access.
    {"usage_no_args", PROVISIONED, {}, "@USAGE@", 0, {}},
    {"usage_mac_without_index", PROVISIONED, {"-m", ONE_ADDR}, "@USAGE@", 0, {}},
    {"not_existing_4", PROVISIONED, {"-i", "4"}, "The device <4> Not Existing", 0, {}},
    {"not_existing_5",
     PROVISIONED,
     {"-i", "5", "-m", ONE_ADDR},
     "The device <5> Not Existing",
     0,
     {}},
    {"not_existing_wrapped",
     PROVISIONED,
     {"-i", "4294967295"},
     "The device <-1> Not Existing",
     0,
     {}},
    {"not_existing_decimal_010", PROVISIONED, {"-i", "010"}, "The device <10> Not Existing", 0, {}},
    {"index_past_32_bits",
     PROVISIONED,
     {"-i", "4294967298", "-m", ONE_ADDR},
     "** Error: invalid number '4294967298' for set num mac\n",
     0,
     {}},
    {"negative_index",
     PROVISIONED,
     {"-i", "-1"},
     "** Error: invalid number '-1' for set num mac\n",
     0,
     {}},
    // A lone dash names no letter: nothing is printed between the quotes, no NUL byte.
    {"lone_dash", PROVISIONED, {"-i", "0", "-"}, "** Error: invalid flag ''\n", 0, {}},
    {"lone_dash_alone", PROVISIONED, {"-"}, "** Error: invalid flag ''\n", 0, {}},
    {"glued_value",
     PROVISIONED,
     {"-i5", "-m", "x"},
     "** Error: invalid number '-m' for set num mac\n"
     "** Error: no default/non-flag arguments supported\n",
     0,
     {}},
    {"index_twice",
     PROVISIONED,
     {"-i", "0", "-i", "1", "-m", ONE_ADDR},
     "** Error: set num mac already specified\n",
     0,
     {}},
    // A number with no digits is invalid, not 0: an unset variable must not pick eth0.
    {"index_empty",
     PROVISIONED,
     {"-i", "", "-m", ONE_ADDR},
     "** Error: invalid number '' for set num mac\n",
     0,
     {}},
    {"index_empty_equals",
     PROVISIONED,
     {"-i=", "-m", ONE_ADDR},
     "** Error: invalid number '' for set num mac\n",
     0,
     {}},
    {"index_spaces_only",
     PROVISIONED,
     {"-i", "  ", "-m", ONE_ADDR},
     "** Error: invalid number '  ' for set num mac\n",
     0,
     {}},
    {"flags_empty",
     PROVISIONED,
     {"-i", "2", "-m", ONE_ADDR, "-f", ""},
     "** Error: invalid number '' for set WLAN OpFlag\n",
     0,
     {}},
    {"flag_high_byte",
     PROVISIONED,
     {"-\xe9", "1"},
     "** Error: invalid flag '\xe9'\n** Error: no default/non-flag arguments supported\n",
     0,
     {}},

    // The display.
    {"show_erased_eth0", ERASED, {"-i", "0"}, SHOW + "eth0 HW Address:FF:FF:FF:FF:FF:FF\n", 0, {}},
    {"show_erased_wifi1",
     ERASED,
     {"-i", "3"},
     SHOW + "WiFi1 HW Address:FF:FF:FF:FF:FF:FF\tOpFlag:0xFF\n",
     0,
     {}},
    {"show_eth0", PROVISIONED, {"-i", "0"}, SHOW + "eth0 HW Address:02:00:00:00:00:10\n", 0, {}},
    {"show_eth1", PROVISIONED, {"-i", "1"}, SHOW + "eth1 HW Address:02:00:00:00:00:11\n", 0, {}},
    {"show_wifi0",
     PROVISIONED,
     {"-i", "2"},
     SHOW + "WiFi0 HW Address:02:00:00:00:00:20\tOpFlag:0x02\n",
     0,
     {}},
    {"show_wifi1",
     PROVISIONED,
     {"-i=3"},
     SHOW + "WiFi1 HW Address:02:00:00:00:00:21\tOpFlag:0x01\n",
     0,
     {}},
    {"show_ignores_bad_flags",
     PROVISIONED,
     {"-i", "2", "-f", "9"},
     SHOW + "WiFi0 HW Address:02:00:00:00:00:20\tOpFlag:0x02\n",
     0,
     {}},
    {"show_short_image_eth1",
     TINY,
     {"-i", "1"},
     SHOW + "eth1 HW Address:02:00:00:00:00:11\n",
     0,
     {}},
    {"show_short_image_wifi0",
     TINY,
     {"-i", "2"},
     SHOW + "WiFi0 HW Address:00:00:00:00:00:00\tOpFlag:0x00\n",
     0,
     {}},

    // Refused requests write nothing.
    {"flags_7_on_eth0", PROVISIONED, {"-i", "0", "-m", ONE_ADDR, "-f", "7"}, RANGE, 0, {}},
    {"flags_0", PROVISIONED, {"-i", "2", "-m", ONE_ADDR, "-f", "0"}, RANGE, 0, {}},
    {"flags_4", PROVISIONED, {"-i", "2", "-m", ONE_ADDR, "-f", "4"}, RANGE, 0, {}},
    {"flags_wrapped_255",
     PROVISIONED,
     {"-i", "2", "-m", ONE_ADDR, "-f", "4294967295"},
     RANGE,
     0,
     {}},
    {"flags_wrapped_low_byte_0",
     PROVISIONED,
     {"-i", "3", "-m", ONE_ADDR, "-f", "4294967040"},
     RANGE,
     0,
     {}},
    {"mac_dashes",
     PROVISIONED,
     {"-i", "2", "-m", "0A-1B-2C-00-00-01"},
     echo("wmac0", MAC_01, 1) + "Malformed MAC address.\n",
     0,
     {}},
    {"mac_empty", PROVISIONED, {"-i", "3", "-m="}, "Malformed MAC address.\n", 0, {}},
    {"mac_thirteen_digits",
     PROVISIONED,
     {"-i", "1", "-m", "0A1B2C0000011"},
     echo("mac1") + "Malformed MAC address.\n",
     0,
     {}},
    {"mac_high_byte",
     PROVISIONED,
     {"-i", "0", "-m",
      "0A1B2C00\xb0"
      "1"},
     echo("mac0", MAC_01, 4) + "Malformed MAC address.\n",
     0,
     {}},

    // Writes: exactly the fields, nothing else.
    {"write_eth0",
     PROVISIONED,
     {"-i", "0", "-m", ONE_ADDR},
     echo("mac0") + "eth0 Hardware Address:0A:1B:2C:00:00:01\n",
     1,
     {{0x0000, MAC_01}}},
    {"write_eth1_flags_unused",
     PROVISIONED,
     {"-i", "1", "-m", "0a:1b:2c:00:00:01:", "-f", "3"},
     echo("mac1") + "eth1 Hardware Address:0A:1B:2C:00:00:01\n",
     1,
     {{0x0006, MAC_01}}},
    {"write_wifi0_flags_3",
     PROVISIONED,
     {"-i", "2", "-m", "0A:1B:2C:00:00:02", "-f", "3"},
     echo("wmac0", MAC_02) + "wifi0 Hardware Address:0A:1B:2C:00:00:02\nwifi0 OpFlag:0x03\n",
     1,
     {{0x1002, MAC_02}, {0x1008, label_field()}, {0x1021, {0x03}}}},
    {"write_wifi1_no_flags",
     PROVISIONED,
     {"-i", "3", "-m", "0A1B:2C:000001"},
     echo("wmac1") + "wifi1 Hardware Address:0A:1B:2C:00:00:01\n",
     1,
     {{0x5002, MAC_01}, {0x5008, label_field()}}},
    // Any six bytes are written: a multicast or the broadcast address too, which the kernel
    // then refuses for the interface.
    {"write_eth0_multicast",
     PROVISIONED,
     {"-i", "0", "-m", "010203040506"},
     echo("mac0", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}) +
         "eth0 Hardware Address:01:02:03:04:05:06\n",
     1,
     {{0x0000, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}},
    {"write_wifi0_broadcast",
     PROVISIONED,
     {"-i", "2", "-m", "FFFFFFFFFFFF"},
     echo("wmac0", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) +
         "wifi0 Hardware Address:FF:FF:FF:FF:FF:FF\n",
     1,
     {{0x1002, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, {0x1008, label_field()}}},
    {"write_wifi1_equals_forms",
     ERASED,
     {"-i=3", "-m=0A1B2C000001", "-f=0x1"},
     echo("wmac1") + "wifi1 Hardware Address:0A:1B:2C:00:00:01\nwifi1 OpFlag:0x01\n",
     1,
     {{0x5002, MAC_01}, {0x5008, label_field()}, {0x5021, {0x01}}}},

    // Faults from the kernel: each says what failed and where, and ends with status 0.
    {"no_device_show",
     NO_DEVICE,
     {"-i", "0"},
     SHOW + "Cannot open /dev/mtd5: No such file or directory\n",
     0,
     {}},
    {"no_device_write",
     NO_DEVICE,
     {"-i", "2", "-m", ONE_ADDR},
     echo("wmac0") + "Cannot open /dev/mtd5: No such file or directory\n",
     0,
     {}},
    {"read_only_show", READ_ONLY, {"-i", "1"}, SHOW + "eth1 HW Address:02:00:00:00:00:11\n", 0, {}},
    {"read_only_write",
     READ_ONLY,
     {"-i", "0", "-m", ONE_ADDR},
     echo("mac0") + "Cannot open /dev/mtd5: Read-only file system\n",
     0,
     {}},
    {"directory_show",
     DIRECTORY,
     {"-i", "3"},
     SHOW + "Cannot read /dev/mtd5 at 0x5002: Is a directory\n",
     0,
     {}},
    // eth1's display reads the wired window, which starts at 0x0000.
    {"directory_show_eth1",
     DIRECTORY,
     {"-i", "1"},
     SHOW + "Cannot read /dev/mtd5 at 0x0000: Is a directory\n",
     0,
     {}},
    {"directory_write",
     DIRECTORY,
     {"-i", "1", "-m", ONE_ADDR},
     echo("mac1") + "Cannot open /dev/mtd5: Is a directory\n",
     0,
     {}},
    // A full file system reports a write it cannot take at the field's own offset.
    {"full_write_eth1",
     FULL,
     {"-i", "1", "-m", ONE_ADDR},
     echo("mac1") + "Cannot write /dev/mtd5 at 0x0006: No space left on device\n",
     0,
     {}},
    {"full_write_wifi0",
     FULL,
     {"-i", "2", "-m", ONE_ADDR, "-f", "2"},
     echo("wmac0") + "Cannot write /dev/mtd5 at 0x1002: No space left on device\n",
     0,
     {}},
    {"full_show",
     FULL,
     {"-i", "2"},
     SHOW + "WiFi0 HW Address:00:00:00:00:00:00\tOpFlag:0x00\n",
     0,
     {}},
    // A character device that is not flash is refused before anything is written to it.
    {"char_device_write",
     DEV_FULL,
     {"-i", "2", "-m", ONE_ADDR, "-f", "2"},
     echo("wmac0") + "Cannot write /dev/mtd5: not an MTD device: @NO_IOCTL@\n",
     0,
     {}},
    {"char_device_show",
     DEV_FULL,
     {"-i", "0"},
     SHOW + "eth0 HW Address:00:00:00:00:00:00\n",
     0,
     {}},
    // A block device (a loop device, an mtdblock node) would have the kernel rewrite a whole
    // erase block from its cache, with no copy: it is read, never written.
    {"block_device_write",
     LOOP_DEVICE,
     {"-i", "2", "-m", ONE_ADDR, "-f", "2"},
     echo("wmac0") + "Cannot write /dev/mtd5: it is a block device, not an MTD character device\n",
     0,
     {}},
    {"block_device_show",
     LOOP_DEVICE,
     {"-i", "2"},
     SHOW + "WiFi0 HW Address:02:00:00:00:00:20\tOpFlag:0x02\n",
     0,
     {}},
    // An image is never grown: the zeros would overwrite calibration data on a board.
    {"short_image_write_wifi1",
     TINY,
     {"-i", "3", "-m", ONE_ADDR},
     echo("wmac1") + "Cannot write /dev/mtd5 at 0x5002: the partition ends at 0x10\n",
     0,
     {}},
    {"empty_image_write_eth0",
     EMPTY,
     {"-i", "0", "-m", ONE_ADDR},
     echo("mac0") + "Cannot write /dev/mtd5 at 0x0000: the partition ends at 0x0\n",
     0,
     {}},
    {"short_image_write_eth1_fits",
     TINY,
     {"-i", "1", "-m", ONE_ADDR},
     echo("mac1") + "eth1 Hardware Address:0A:1B:2C:00:00:01\n",
     1,
     {{0x0006, MAC_01}}},
    // eth1 ends at byte 12: it fits an image that ends there, and not one a byte shorter.
    {"image_ends_where_the_field_ends",
     TWELVE_BYTES,
     {"-i", "1", "-m", ONE_ADDR},
     echo("mac1") + "eth1 Hardware Address:0A:1B:2C:00:00:01\n",
     1,
     {{0x0006, MAC_01}}},
    {"image_a_byte_short_of_the_field",
     ELEVEN_BYTES,
     {"-i", "1", "-m", ONE_ADDR},
     echo("mac1") + "Cannot write /dev/mtd5 at 0x0006: the partition ends at 0xB\n",
     0,
     {}},
};

void PrintTo(const e2e_case &c, std::ostream *os) {
    *os << c.name;
}

class EndToEnd : public ::testing::TestWithParam<e2e_case> {};

// A loop device over an image, detached when the case ends.
struct loop_device {
    std::string path; // the device, or why there is none

    bool attach(const std::string &image) {
        tool_run r = run_captured({"/bin/sh", "-c", "losetup --find --show \"$0\" 2>&1", image});
        path = r.out.substr(0, r.out.find('\n'));
        return r.status == 0;
    }
    ~loop_device() {
        if (path.rfind("/dev/loop", 0) == 0)
            run_captured({"/bin/sh", "-c", "losetup --detach \"$0\"", path});
    }
};

TEST_P(EndToEnd, Case) {
    const e2e_case &c = GetParam();
    std::string dir = scratch_dir();
    std::string image = dir + "/mtd5.img";
    image_bytes before;
    std::vector<std::string> stand_in;
    switch (c.device) {
    case ERASED:
        before = erased_image();
        break;
    case PROVISIONED:
    case READ_ONLY:
    case LOOP_DEVICE:
        before = provisioned_image();
        break;
    case TINY:
        before = provisioned_image(16);
        break;
    case TWELVE_BYTES:
    case ELEVEN_BYTES:
        before = provisioned_image(c.device == TWELVE_BYTES ? 12 : 11);
        break;
    case EMPTY:
        write_file(image, {});
        stand_in = {image};
        break;
    case NO_DEVICE:
        stand_in = {"--no-device"};
        break;
    case DIRECTORY:
        image = dir + "/in-place-of-mtd5";
        ASSERT_EQ(mkdir(image.c_str(), 0755), 0);
        stand_in = {image};
        break;
    case DEV_FULL:
        stand_in = {"/dev/full"};
        break;
    case FULL:
        stand_in = {"--full"};
        break;
    }
    loop_device loop;
    if (!before.empty()) {
        write_file(image, before);
        stand_in = {image};
        if (c.device == READ_ONLY)
            stand_in.insert(stand_in.begin(), "--read-only");
        if (c.device == LOOP_DEVICE) {
            if (!loop.attach(image))
                GTEST_SKIP() << "no loop device can be set up here (it needs root): " << loop.path;
            stand_in = {loop.path};
        }
    }

    tool_run run = run_on_image(stand_in, c.args);
    if (run.status == NO_NAMESPACE)
        GTEST_SKIP() << "no private mount namespace can be made here";

    std::string want = c.out == "@USAGE@" ? usage() : c.out;
    // The kernel answers an ioctl a device does not know with ENOTTY; qemu-user, which
    // passes no MTD ioctls through, with ENOSYS. Either is the system's own reason.
    size_t no_ioctl = want.find("@NO_IOCTL@");
    if (no_ioctl != std::string::npos) {
        std::string emulated = want;
        emulated.replace(no_ioctl, 10, "Function not implemented");
        want.replace(no_ioctl, 10, "Inappropriate ioctl for device");
        if (run.out == emulated)
            want = emulated;
    }
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.status, c.status);
    if (!before.empty()) {
        image_bytes expected = before;
        for (const patch &p : c.changes)
            expected = patched(expected, p.at, p.bytes);
        image_bytes after = read_file(image);
        EXPECT_TRUE(after == expected) << describe_difference(expected, after);
    }
    if (c.device == EMPTY) {
        EXPECT_TRUE(read_file(image).empty()) << "the empty image stays empty";
    }
    if (c.device == DIRECTORY) {
        EXPECT_EQ(rmdir(image.c_str()), 0) << "the directory stayed empty";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<e2e_case> &info) {
                             return std::string(info.param.name);
                         });

// The documented provisioning run, then the display that follows it, on one partition.
TEST(EndToEndSequence, ProvisionThenShow) {
    std::string image = scratch_dir() + "/mtd5.img";
    write_file(image, erased_image());
    tool_run write = run_on_image({image}, {"-i", "2", "-m", "0A:1B:2C:00:00:02", "-f", "3"});
    if (write.status == NO_NAMESPACE)
        GTEST_SKIP() << "no private mount namespace can be made here";
    EXPECT_EQ(write.status, 1);
    EXPECT_EQ(write.out, echo("wmac0", MAC_02) +
                             "wifi0 Hardware Address:0A:1B:2C:00:00:02\nwifi0 OpFlag:0x03\n");
    tool_run show = run_on_image({image}, {"-i", "2"});
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.out, "No MAC Address\nWiFi0 HW Address:0A:1B:2C:00:00:02\tOpFlag:0x03\n");
}

// With standard output closed, the device must not be opened as descriptor 1, where the
// tool's messages would land in the partition; nor, with standard input closed too, as
// descriptor 0 or 1; nor when no /dev/null can be opened to fill them (a minimal /dev, a
// chroot), which ends the run before it opens anything. stdbuf makes stdout unbuffered, so
// that they are written while the device is open (a checker or an emulator would take the
// preload).
struct descriptors_case {
    const char *name;
    const char *before; // shell commands run in the private namespace first
    const char *redirections;
    bool written;
    bool prints = false; // stdout stays open: the write's lines are there
};

void PrintTo(const descriptors_case &c, std::ostream *os) {
    *os << c.name;
}

class EndToEndDescriptors : public ::testing::TestWithParam<descriptors_case> {};

TEST_P(EndToEndDescriptors, ClosedStandardDescriptorsNeverReachThePartition) {
    const descriptors_case &c = GetParam();
    if (std::strstr(c.redirections, "2>&-") != nullptr && !boardmac_runner().empty())
        GTEST_SKIP() << "the tool runs under " << boardmac_runner() << ", which needs stderr";
    std::string image = scratch_dir() + "/mtd5.img";
    image_bytes before = provisioned_image();
    write_file(image, before);
    // (AddressSanitizer wants to be loaded first, and is told that a preload is fine.)
    std::string unbuffered =
        boardmac_runner().empty()
            ? "env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 stdbuf -o0 "
            : "";
    std::vector<std::string> command = {ON_IMAGE_SCRIPT,
                                        image,
                                        "/bin/sh",
                                        "-c",
                                        std::string(c.before) + "exec " + unbuffered + "\"$@\" " +
                                            c.redirections,
                                        "sh"};
    std::vector<std::string> tool =
        boardmac_command({"-i", "2", "-m", "0A:1B:2C:00:00:02", "-f", "3"});
    command.insert(command.end(), tool.begin(), tool.end());
    tool_run run = run_captured(command);
    if (run.status == NO_NAMESPACE)
        GTEST_SKIP() << "no private mount namespace can be made here";
    EXPECT_EQ(run.out, c.prints
                           ? echo("wmac0", MAC_02) + "wifi0 Hardware Address:0A:1B:2C:00:00:02\n"
                                                     "wifi0 OpFlag:0x03\n"
                           : "");
    EXPECT_EQ(run.status, c.written ? 1 : 0);
    image_bytes want = before;
    if (c.written) {
        want = patched(want, 0x1002, MAC_02);
        want = patched(want, 0x1008, label_field());
        want = patched(want, 0x1021, {0x03});
    }
    image_bytes after = read_file(image);
    EXPECT_TRUE(after == want) << describe_difference(want, after);
}

// The private /dev shows the host's /dev/null through a bind mount: gone with it.
const char NO_DEV_NULL[] = "umount /dev/null && rm /dev/null && ";

INSTANTIATE_TEST_SUITE_P(
    Closed, EndToEndDescriptors,
    ::testing::Values(descriptors_case{"stdout", "", ">&-", true},
                      descriptors_case{"stdin_and_stdout", "", "<&- >&-", true},
                      descriptors_case{"stdout_without_dev_null", NO_DEV_NULL, ">&-", false},
                      // Any one of the three closed alone ends the run untouched.
                      descriptors_case{"stdin_without_dev_null", NO_DEV_NULL, "<&-", false},
                      descriptors_case{"stderr_without_dev_null", NO_DEV_NULL, "2>&-", false},
                      // With all three open, no /dev/null is needed.
                      descriptors_case{"all_open_without_dev_null", NO_DEV_NULL, "", true, true}),
    [](const ::testing::TestParamInfo<descriptors_case> &info) {
        return std::string(info.param.name);
    });

// The README's status check, as a provisioning script on a board runs it with the tool on
// its PATH: silent after a write, and failing, with its line, when the write failed.
struct status_check_case {
    const char *name;
    bool device;
    int status;
    std::string last_lines; // after the echo lines
};

void PrintTo(const status_check_case &c, std::ostream *os) {
    *os << c.name;
}

class EndToEndReadme : public ::testing::TestWithParam<status_check_case> {};

TEST_P(EndToEndReadme, StatusCheck) {
    if (!boardmac_runner().empty())
        GTEST_SKIP() << "the tool runs under " << boardmac_runner() << ", not from the PATH";
    std::string block = readme_block("status-check");
    ASSERT_NE(block, "") << "the README has no status check";
    const std::string &tool = boardmac_path();
    std::string image = scratch_dir() + "/mtd5.img";
    write_file(image, erased_image());
    std::vector<std::string> command = {ON_IMAGE_SCRIPT};
    command.push_back(GetParam().device ? image : "--no-device");
    std::string script = "PATH=\"${0%/*}:$PATH\" mac=0A:1B:2C:00:00:02\n" + block;
    command.insert(command.end(), {"/bin/sh", "-c", script, tool});
    tool_run run = run_captured(command);
    if (run.status == NO_NAMESPACE)
        GTEST_SKIP() << "no private mount namespace can be made here";
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, echo("wmac0", MAC_02) + GetParam().last_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Readme, EndToEndReadme,
    ::testing::Values(status_check_case{"written", true, 0,
                                        "wifi0 Hardware Address:0A:1B:2C:00:00:02\n"
                                        "wifi0 OpFlag:0x03\n"},
                      status_check_case{"not_written", false, 1,
                                        "Cannot open /dev/mtd5: No such "
                                        "file or directory\n"}),
    [](const ::testing::TestParamInfo<status_check_case> &info) {
        return std::string(info.param.name);
    });

// The lines of the tool's output that the README's table and the manual page's DIAGNOSTICS
// quote, read against the strings of the sources: every quoted line is made of the words
// they print, each README line is one of the manual page's, and the manual page holds every
// string the sources print.
struct quoted_document {
    const char *name;
    std::vector<quoted_line> (*lines)(std::string *text, int *rows);
    int most_rows;         // 0: any number
    bool in_manual;        // every line it quotes is one of the manual page's
    bool holds_every_line; // every string the sources print is in it
};

void PrintTo(const quoted_document &d, std::ostream *os) {
    *os << d.name;
}

// Strings of the sources that no line prints as they stand, and why; a file's name stands
// for every string in it.
struct not_printed {
    const char *text;
    const char *why;
};

const not_printed NOT_PRINTED[] = {
    {"board/error_text.cpp", "the system's reasons, which the lines quote as REASON"},
    {"/var/tmp", "the host builds' copy directory, inside DIR"},
    {"/boardmac", "the copy directory's last name, inside DIR"},
    {".", "the copy directory itself, asked whether it is writable"},
    {".tmp", "the temporary copy's name, inside PATH"},
    {"%s-0x%04lX.bin", "a copy's name, inside PATH"},
    {"BMCP", "the magic of a copy's record"},
    {"/dev/mtd%d", "the chip's other partitions, asked whether they are locked"},
    {"/dev/null", "what fills a closed standard descriptor"},
    {"Tavrin AP Platform", "the label a radio's write puts in the partition"},
};

bool printed(const source_text &t) {
    for (const not_printed &n : NOT_PRINTED)
        if (t.text == n.text || t.where.rfind(std::string(n.text) + ":", 0) == 0)
            return false;
    return true;
}

class ToolWords : public ::testing::TestWithParam<quoted_document> {};

TEST_P(ToolWords, QuotedLinesAreTheToolsOwn) {
    const quoted_document &d = GetParam();
    std::string text, manual_text;
    int rows = 0;
    std::vector<quoted_line> lines = d.lines(&text, &rows);
    ASSERT_FALSE(lines.empty()) << d.name << " quotes no line of the tool's";
    if (d.most_rows > 0) {
        EXPECT_LE(rows, d.most_rows) << d.name << " has more rows than a reader takes in";
    }
    std::vector<source_text> texts = source_texts(SOURCES_DIR);
    ASSERT_FALSE(texts.empty()) << "no strings in " << SOURCES_DIR;
    std::vector<quoted_line> manual = manual_diagnostics(MANUAL_PATH, &manual_text);
    for (const quoted_line &l : lines) {
        EXPECT_EQ(unprinted_part(l.words, texts), "")
            << d.name << ", " << l.at << ": `" << shown(l.words) << "` is not what the tool prints";
        bool in_manual = std::any_of(manual.begin(), manual.end(), [&](const quoted_line &m) {
            return quote_matches(l.words, m.words);
        });
        EXPECT_TRUE(in_manual || !d.in_manual) << d.name << ", " << l.at << ": `" << shown(l.words)
                                               << "` is no line of the manual page's DIAGNOSTICS";
    }
    for (const source_text &t : texts) {
        bool missing = d.holds_every_line && printed(t) && !quoted_somewhere(t.text, lines, text);
        EXPECT_FALSE(missing) << t.where << ": \"" << shown(t.text) << "\" is in no line of "
                              << d.name << " (or, if no line prints it, in NOT_PRINTED with why)";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ToolWords,
    ::testing::Values(quoted_document{"the README's table",
                                      [](std::string *text, int *rows) {
                                          text->clear();
                                          return readme_table_lines("tool-lines", nullptr, rows);
                                      },
                                      10, true, false},
                      quoted_document{"the manual page's DIAGNOSTICS",
                                      [](std::string *text, int *rows) {
                                          std::vector<quoted_line> lines =
                                              manual_diagnostics(MANUAL_PATH, text);
                                          *rows = static_cast<int>(lines.size());
                                          return lines;
                                      },
                                      0, false, true}),
    [](const ::testing::TestParamInfo<quoted_document> &info) {
        return std::string(info.param.in_manual ? "readme" : "manual_page");
    });

// A start with no argument vector at all (argc 0; Linux since 5.18 passes one empty
// argument instead): the usage, under the tool's own name, and no crash.
TEST(EndToEndStart, EmptyArgumentVector) {
    if (!boardmac_runner().empty())
        GTEST_SKIP() << "the tool runs under " << boardmac_runner() << ", which sets its argv";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char *no_args[] = {nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, boardmac_path().c_str(), &actions, nullptr, no_args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_EQ(err, 0);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(out, usage("boardmac"));
}

} // namespace
