/*
 * Runs parse_mac_text over a table of address texts and checks its return value, the bytes it
 * stores and what it prints. A row names how many pairs are accepted before the verdict, and that
 * one number drives both the expected echo lines and the expected bytes. Good rows spell the same
 * address, 0a 1b 2c 00 00 01, so one pair of reference arrays serves the whole table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "mac_text.h"

namespace {

struct mac_case {
    const char *name;
    const char *text;
    int echoed; // how many echo lines precede the verdict
    bool ok;
};

// Found by gtest through argument-dependent lookup, so it must stay in the namespace of mac_case.
void PrintTo(const mac_case &c, std::ostream *os) {
    *os << c.name;
}

class MacText : public ::testing::TestWithParam<mac_case> {};

// n must not exceed 6, the length of the byte table.
std::string echo_lines(int n) {
    static const char *bytes[] = {"0a", "1b", "2c", "00", "00", "01"};
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "wmac1.MAC[" + std::to_string(i) + "]=" + bytes[i] + "\n";
    return s;
}

TEST_P(MacText, Case) {
    const mac_case &c = GetParam();
    // 0xee occurs nowhere in the reference address, so a byte still holding it was not written.
    unsigned char mac[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    testing::internal::CaptureStdout();
    int ok = parse_mac_text(c.text, mac, "wmac1");
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ok, c.ok ? 1 : 0);
    EXPECT_EQ(out, echo_lines(c.echoed) + (c.ok ? "" : "Malformed MAC address.\n"));
    const unsigned char want[6] = {0x0a, 0x1b, 0x2c, 0x00, 0x00, 0x01};
    // Parsing does not roll back: a pair accepted before the malformed spot stays in mac, and the
    // rest keeps the filler.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(mac[i], i < c.echoed ? want[i] : 0xee) << "byte " << i;
}

// With "0A1B2C00000" five pairs are stored before the lone last digit fails; with thirteen digits
// all six are stored and the surplus fails. The bytes 0xb2 and 0xc2 are '2' and 'B' with the top
// bit set, so a parser that dropped that bit would accept them. Their literals are split because a
// \x escape would otherwise swallow the hex digits after it.
INSTANTIATE_TEST_SUITE_P(
    Table, MacText,
    ::testing::Values(mac_case{"plain", "0A1B2C000001", 6, true},
                      mac_case{"colons", "0A:1B:2C:00:00:01", 6, true},
                      mac_case{"mixed_grouping", "0A1B:2C:000001", 6, true},
                      mac_case{"lower_case", "0a:1b:2c:00:00:01", 6, true},
                      mac_case{"trailing_colon", "0A:1B:2C:00:00:01:", 6, true},
                      mac_case{"empty", "", 0, false},
                      mac_case{"dashes", "0A-1B-2C-00-00-01", 1, false},
                      mac_case{"single_digits", "0:1:2:3:4:5", 0, false},
                      mac_case{"two_colons", "0A::1B:2C:00:00:01", 1, false},
                      mac_case{"eleven_digits", "0A1B2C00000", 5, false},
                      mac_case{"thirteen_digits", "0A1B2C0000011", 6, false},
                      mac_case{"seven_pairs", "0A1B2C00000122", 6, false},
                      mac_case{"two_trailing_colons", "0A:1B:2C:00:00:01::", 6, false},
                      mac_case{"leading_colon", ":0A1B2C000001", 0, false},
                      mac_case{"high_byte",
                               "0A1B\xb2"
                               "C000001",
                               2, false},
                      mac_case{"high_byte_second",
                               "0A1\xc2"
                               "2C000001",
                               1, false}),
    [](const ::testing::TestParamInfo<mac_case> &info) { return std::string(info.param.name); });

} // namespace
