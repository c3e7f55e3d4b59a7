// Hex-digit and number routines shared by the option parser and the MAC text parser.
#pragma once

// 1 for 0-9, A-F and a-f; 0 for everything else, bytes 0x80-0xFF included.
int is_hex_digit(char c);

// 0-15 for a hex digit, 0 for anything else.
int hex_digit_value(char c);

// ASCII only, so the result never depends on the C library's locale.
char ascii_tolower(char c);

// Reads decimal text, or hexadecimal text behind a 0x prefix, into a 32-bit pattern.
// Leading spaces are skipped. `terminators` (may be null) lists characters that end the
// number early; `end_out` (may be null) then receives the position just past it.
// Returns PARSE_OK or PARSE_FAILED; on failure neither `out` nor `end_out` is touched.
int parse_number(const char *text, int *out, const char **end_out, const char *terminators);
