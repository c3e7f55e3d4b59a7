/*
 * Pins down the character helpers and parse_number. The helpers are compared with a plain ASCII
 * model over the 256 byte values, which shows they ignore the locale and cope with negative chars.
 * parse_number runs over a table covering decimal and hex forms, terminators, the 32-bit limit and
 * the rule that a failure leaves its outputs alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "args/number.h"

namespace {

TEST(HexDigit, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        // Where char is signed, bytes from 128 up become negative here, so a helper that indexes
        // or compares carelessly would show it. The expectation is worked out from the int b
        // instead.
        char c = static_cast<char>(b);
        int expected_value = -1;
        if (b >= '0' && b <= '9')
            expected_value = b - '0';
        else if (b >= 'a' && b <= 'f')
            expected_value = b - 'a' + 10;
        else if (b >= 'A' && b <= 'F')
            expected_value = b - 'A' + 10;
        SCOPED_TRACE("byte " + std::to_string(b));
        EXPECT_EQ(is_hex_digit(c), expected_value >= 0 ? 1 : 0);
        // A non-digit gives 0, the same as '0', so callers need is_hex_digit to tell the two
        // apart.
        EXPECT_EQ(hex_digit_value(c), expected_value >= 0 ? expected_value : 0);
    }
}

TEST(AsciiTolower, EveryByte) {
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        // Upper and lower case ASCII letters lie 0x20 apart: 'A' is 0x41 and 'a' is 0x61.
        char expected = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 0x20) : c;
        EXPECT_EQ(ascii_tolower(c), expected) << "byte " << b;
    }
}

struct number_case {
    const char *text;
    // Null means the number must reach the end of the text. Otherwise one of these characters may
    // end it too, though the end of the text still counts.
    const char *terminators;
    bool ok;
    int value;
    int consumed; // where the end position lands, counted from the start of the text
};

// The null checks matter because streaming a null char pointer is undefined.
void PrintTo(const number_case &c, std::ostream *os) {
    *os << '"' << c.text << '"' << (c.terminators ? " ending at any of \"" : "")
        << (c.terminators ? c.terminators : "") << (c.terminators ? "\"" : "");
}

class ParseNumber : public ::testing::TestWithParam<number_case> {};

TEST_P(ParseNumber, Case) {
    const number_case &c = GetParam();
    // No row expects 12345, so finding it afterwards proves that nothing was stored.
    int value = 12345;
    const char *end = nullptr;
    int ok = parse_number(c.text, &value, &end, c.terminators);
    ASSERT_EQ(ok, c.ok ? 1 : 0);
    if (c.ok) {
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(end - c.text, c.consumed);
    } else {
        EXPECT_EQ(value, 12345) << "a failure leaves out alone";
        EXPECT_EQ(end, nullptr) << "a failure leaves end_out alone";
    }
}

// Values up to 4294967295 fit and land in the int by bit pattern: 2147483648 becomes the smallest
// int, written as -2147483647 - 1 because its magnitude has no int literal. 4294967298 would wrap
// to 2, hence its refusal. A terminator found is consumed, so "12,34" ends at 3, while "12" ends
// at 2. A leading zero does not mean octal ("010" is 10), and leading spaces are skipped but a tab
// is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseNumber,
    ::testing::Values(
        // No digits at all is not 0: an unset variable must not pick eth0.
        number_case{"", nullptr, false, 0, 0}, number_case{"   ", nullptr, false, 0, 0},
        number_case{"", ",", false, 0, 0}, number_case{"0", nullptr, true, 0, 1},
        number_case{"42", nullptr, true, 42, 2}, number_case{"  7", nullptr, true, 7, 3},
        number_case{"010", nullptr, true, 10, 3}, number_case{"0x", nullptr, false, 0, 0},
        number_case{"0x", ",", false, 0, 0}, number_case{"0x,", ",", true, 0, 3},
        number_case{"0x1", nullptr, true, 1, 3}, number_case{"0X1F", nullptr, true, 31, 4},
        number_case{"0xff", nullptr, true, 255, 4}, number_case{"00x1", nullptr, false, 0, 0},
        number_case{"-1", nullptr, false, 0, 0}, number_case{"+1", nullptr, false, 0, 0},
        number_case{"1 ", nullptr, false, 0, 0}, number_case{"\t2", nullptr, false, 0, 0},
        number_case{"1a", nullptr, false, 0, 0}, number_case{"a", nullptr, false, 0, 0},
        number_case{"0xg", nullptr, false, 0, 0},
        number_case{"2147483647", nullptr, true, 2147483647, 10},
        number_case{"2147483648", nullptr, true, -2147483647 - 1, 10},
        number_case{"4294967295", nullptr, true, -1, 10},
        number_case{"0xFFFFFFFF", nullptr, true, -1, 10},
        number_case{"0x00000000FFFFFFFF", nullptr, true, -1, 18},
        // Past 32 bits the number is refused, never wrapped onto a valid one.
        number_case{"4294967296", nullptr, false, 0, 0},
        number_case{"4294967298", nullptr, false, 0, 0},
        number_case{"42949672950", nullptr, false, 0, 0},
        number_case{"0x100000000", nullptr, false, 0, 0}, number_case{"12,34", ",", true, 12, 3},
        number_case{",34", ",", true, 0, 1}, number_case{"12;34", ",", false, 0, 0},
        number_case{"12", ",", true, 12, 2}, number_case{"1\x80", nullptr, false, 0, 0},
        number_case{"\xb1", nullptr, false, 0, 0}));

TEST(ParseNumber, NullEndOutIsAllowed) {
    int value = 0;
    EXPECT_EQ(parse_number("0x10", &value, nullptr, nullptr), 1);
    EXPECT_EQ(value, 16);
}

} // namespace
