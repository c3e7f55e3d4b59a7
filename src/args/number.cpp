#include "args/number.h"

#include <cstdint>
#include <cstring>

#include "args/result.h"

int is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

char ascii_tolower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

int parse_number(const char *text, int *out, const char **end_out, const char *terminators) {
    const char *pos = text;
    while (*pos == ' ')
        ++pos;
    // No digits at all (an unset variable in a script) must not pass for 0.
    if (*pos == '\0')
        return PARSE_FAILED;

    uint32_t base = 10;
    uint32_t value = 0;
    bool at_start = true;
    while (*pos != '\0') {
        if (at_start && pos[0] == '0' && ascii_tolower(pos[1]) == 'x') {
            base = 16;
            pos += 2;
        }
        at_start = false;

        char c = *pos;
        // After a bare "0x" this is the terminating NUL, which ends the number below.
        if (c != '\0')
            ++pos;
        if (is_hex_digit(c) && static_cast<uint32_t>(hex_digit_value(c)) < base) {
            uint32_t digit = static_cast<uint32_t>(hex_digit_value(c));
            // Wrapping would turn a mistyped index into another, valid one.
            if (value > (UINT32_MAX - digit) / base)
                return PARSE_FAILED;
            value = value * base + digit;
            continue;
        }
        if (terminators == nullptr || c == '\0' || std::strchr(terminators, c) == nullptr)
            return PARSE_FAILED;
        break;
    }

    // The full 32-bit pattern is kept: 0xFFFFFFFF reads as -1.
    *out = static_cast<int32_t>(value);
    if (end_out != nullptr)
        *end_out = pos;
    return PARSE_OK;
}
