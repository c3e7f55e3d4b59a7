#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "args/options.h"

namespace {

// The option table of the tool, plus what one parse left behind.
struct parsed {
    // parse_options reports 0 or 1, so -1 can't be mistaken for an outcome.
    int result = -1;
    std::string out;
    int index = 77;
    const char *mac = nullptr;
    int op_flag = 0;
    // These start at -1 because an option that was not given must read 0 afterwards: the rows
    // thereby check that the marks are cleared, not merely left alone.
    int index_seen = -1, mac_seen = -1, op_flag_seen = -1;
};

// Takes the arguments without the program name, which is put in front here, so parsing starts at
// index 1. The casts only satisfy the char ** parameter: the strings are literals and must not be
// written to. No null pointer closes argv, so the parser has to go by the count, as when "-i"
// comes last without a value.
parsed parse_tool_args(std::vector<const char *> args) {
    parsed p;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("boardmac"));
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    // The specs hold addresses of p's fields, so they are good only while this call runs.
    opt_spec specs[3];
    opt_spec_set(&specs[0], 'i', 1, OPT_INT, &p.index, &p.index_seen, "set num mac");
    opt_spec_set(&specs[1], 'm', 1, OPT_STR, &p.mac, &p.mac_seen, "set mac address");
    opt_spec_set(&specs[2], 'f', 1, OPT_INT, &p.op_flag, &p.op_flag_seen, "set WLAN OpFlag");
    testing::internal::CaptureStdout();
    // The null destination makes a bare word an error, so the kind and the empty name after it
    // matter little here.
    p.result = parse_options(static_cast<int>(argv.size()), argv.data(), 1, specs, 3, nullptr,
                             OPT_INT, "");
    std::fflush(stdout);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

struct options_case {
    const char *name;
    std::vector<const char *> args;
    int result;
    // A std::string rather than a C string, since one expected message contains a NUL byte.
    std::string out;
    int index;       // 77 when never stored
    const char *mac; // null when never stored
    int index_seen, mac_seen, op_flag_seen;
};

void PrintTo(const options_case &c, std::ostream *os) {
    *os << c.name;
}

class ToolOptions : public ::testing::TestWithParam<options_case> {};

TEST_P(ToolOptions, Case) {
    const options_case &c = GetParam();
    parsed p = parse_tool_args(c.args);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.index, c.index);
    // Null and "" are different outcomes: null means -m stored nothing, while "-m=" stores an
    // empty text.
    if (c.mac == nullptr)
        EXPECT_EQ(p.mac, nullptr);
    else
        EXPECT_STREQ(p.mac, c.mac);
    EXPECT_EQ(p.index_seen, c.index_seen);
    EXPECT_EQ(p.mac_seen, c.mac_seen);
    EXPECT_EQ(p.op_flag_seen, c.op_flag_seen);
}

// A lone dash names no letter: nothing between the quotes, and no NUL byte in the output.
const std::string no_letter_flag = "** Error: invalid flag ''\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ToolOptions,
    ::testing::Values(
        options_case{"nothing", {}, 1, "", 77, nullptr, 0, 0, 0},
        options_case{"all_three", {"-i", "2", "-m", "0A1B", "-f", "3"}, 1, "", 2, "0A1B", 1, 1, 1},
        options_case{"equals_forms", {"-i=5", "-m=ab"}, 1, "", 5, "ab", 1, 1, 0},
        options_case{"empty_equals",
                     {"-i=", "-m="},
                     0,
                     "** Error: invalid number '' for set num mac\n",
                     77,
                     "",
                     1,
                     1,
                     0},
        options_case{"empty_string_mac", {"-i=0", "-m="}, 1, "", 0, "", 1, 1, 0},
        options_case{"letters_after_flag_ignored", {"-ifoo", "1"}, 1, "", 1, nullptr, 1, 0, 0},
        options_case{"lone_dash", {"-"}, 0, no_letter_flag, 77, nullptr, 0, 0, 0},
        options_case{"lone_dash_between_values",
                     {"-i", "1", "-", "-m", "x"},
                     0,
                     no_letter_flag,
                     1,
                     "x",
                     1,
                     1,
                     0},
        options_case{"two_lone_dashes",
                     {"-", "-"},
                     0,
                     no_letter_flag + no_letter_flag,
                     77,
                     nullptr,
                     0,
                     0,
                     0},
        options_case{
            "double_dash", {"--i"}, 0, "** Error: invalid flag '-'\n", 77, nullptr, 0, 0, 0},
        options_case{
            "unknown_flag", {"-x"}, 0, "** Error: invalid flag 'x'\n", 77, nullptr, 0, 0, 0},
        options_case{"high_byte_flag",
                     {"-\xe9"},
                     0,
                     "** Error: invalid flag '\xe9'\n",
                     77,
                     nullptr,
                     0,
                     0,
                     0},
        options_case{
            "missing_value", {"-i"}, 0, "** Error: invalid flag 'i'\n", 77, nullptr, 0, 0, 0},
        options_case{"invalid_number",
                     {"-i", "zz"},
                     0,
                     "** Error: invalid number 'zz' for set num mac\n",
                     77,
                     nullptr,
                     1,
                     0,
                     0},
        options_case{"too_big_number",
                     {"-i", "4294967298"},
                     0,
                     "** Error: invalid number '4294967298' for set num mac\n",
                     77,
                     nullptr,
                     1,
                     0,
                     0},
        options_case{"wrapped_32_bits", {"-i", "4294967295"}, 1, "", -1, nullptr, 1, 0, 0},
        options_case{"twice",
                     {"-i", "1", "-i", "3"},
                     0,
                     "** Error: set num mac already specified\n",
                     3,
                     nullptr,
                     1,
                     0,
                     0},
        options_case{"twice_then_missing",
                     {"-i", "1", "-i"},
                     0,
                     "** Error: set num mac already specified\n** Error: invalid flag 'i'\n",
                     1,
                     nullptr,
                     1,
                     0,
                     0},
        options_case{"glued_value_eats_next",
                     {"-i5", "-m", "x"},
                     0,
                     "** Error: invalid number '-m' for set num mac\n"
                     "** Error: no default/non-flag arguments supported\n",
                     77,
                     nullptr,
                     1,
                     0,
                     0},
        options_case{"several_errors_in_order",
                     {"x", "-q", "-f", "y", "-m"},
                     0,
                     "** Error: no default/non-flag arguments supported\n"
                     "** Error: invalid flag 'q'\n"
                     "** Error: invalid number 'y' for set WLAN OpFlag\n"
                     "** Error: invalid flag 'm'\n",
                     77,
                     nullptr,
                     0,
                     0,
                     1}),
    [](const ::testing::TestParamInfo<options_case> &info) {
        return std::string(info.param.name);
    });

// Flags without values, and non-option arguments taken into a default destination.
struct other_table {
    // The flags start at 99 to show that parsing resets them to 0 before counting; count starts at
    // 5 to show that an option with a value is not reset.
    int verbose = 99, quiet = 99, count = 5;
    int def_int = 7;
    const char *def_str = "start";
    std::string out;
    int result = -1;
};

// default_kind selects both how bare words are read and which field receives them: OPT_STR goes to
// def_str, anything else to def_int. The specs pass null for the seen mark, which makes it
// optional.
other_table parse_other(std::vector<const char *> args, int default_kind) {
    other_table t;
    std::vector<char *> argv{const_cast<char *>("prog")};
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    opt_spec specs[3];
    opt_spec_set(&specs[0], 'v', 0, OPT_INT, &t.verbose, nullptr, "verbose");
    opt_spec_set(&specs[1], 'q', 0, OPT_BOOL, &t.quiet, nullptr, "quiet");
    opt_spec_set(&specs[2], 'c', 1, OPT_INT, &t.count, nullptr, "count");
    // The cast gives both branches a common type; int * and const char ** have none.
    void *dest = default_kind == OPT_STR ? static_cast<void *>(&t.def_str) : &t.def_int;
    testing::internal::CaptureStdout();
    t.result = parse_options(static_cast<int>(argv.size()), argv.data(), 1, specs, 3, dest,
                             default_kind, "target");
    std::fflush(stdout);
    t.out = testing::internal::GetCapturedStdout();
    return t;
}

// A valueless OPT_INT flag counts its uses, so three -v give 3, whereas OPT_BOOL stays at 1
// however often it is repeated. Repeating either is no error, unlike an option with a value.
TEST(OtherOptions, FlagsCountAndSetWithoutSeenFlags) {
    other_table t = parse_other({"-v", "-v", "-q", "-q", "-v"}, OPT_INT);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.verbose, 3);
    EXPECT_EQ(t.quiet, 1);
    EXPECT_EQ(t.count, 5) << "a value option keeps its start value until given";
    EXPECT_EQ(t.def_int, 7) << "an int default keeps its start value";
}

// With no arguments, whatever changed was changed by the setup of the parse itself: "start" gives
// way to null, though an int default would keep its 7.
TEST(OtherOptions, FlagsStartAtZero) {
    other_table t = parse_other({}, OPT_STR);
    EXPECT_EQ(t.verbose, 0);
    EXPECT_EQ(t.quiet, 0);
    EXPECT_EQ(t.def_str, nullptr) << "a text default starts with no text";
}

TEST(OtherOptions, DefaultArguments) {
    // Bare words may stand between options. 12 is stored first, then 0x20 overwrites it with 32
    // and is reported as a repeat, the same store-and-complain rule as for flags.
    other_table t = parse_other({"12", "-c", "3", "0x20"}, OPT_INT);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.out, "** Error: target already specified\n");
    EXPECT_EQ(t.def_int, 32);
    EXPECT_EQ(t.count, 3);

    // parse_other builds a fresh table, so def_int is back at 7 and the refused word leaves it
    // there.
    t = parse_other({"nope"}, OPT_INT);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.out, "** Error: invalid number 'nope' for target\n");
    EXPECT_EQ(t.def_int, 7);

    t = parse_other({"name"}, OPT_STR);
    EXPECT_EQ(t.result, 1);
    EXPECT_STREQ(t.def_str, "name");
}

} // namespace
