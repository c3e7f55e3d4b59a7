/*
 * Decodes pairs straight into the caller's buffer, so a malformed text can leave its first bytes
 * changed.
 */
#include "mac_text.h"

#include <cstdio>

#include "args/number.h"
#include "args/result.h"
#include "board/layout.h"

int parse_mac_text(const char *text, unsigned char *mac, const char *record_name) {
    const char *pos = text;
    int count = 0;
    // The second digit is read only after the first proved valid, so the scan never passes the
    // terminator.
    while (count < MAC_LEN && is_hex_digit(pos[0]) && is_hex_digit(pos[1])) {
        mac[count] =
            static_cast<unsigned char>(16 * hex_digit_value(pos[0]) + hex_digit_value(pos[1]));
        std::printf("%s.MAC[%d]=%02x\n", record_name, count, mac[count]);
        pos += 2;
        if (*pos == ':')
            ++pos;
        ++count;
    }
    if (count != MAC_LEN || *pos != '\0') {
        std::puts("Malformed MAC address.");
        return PARSE_FAILED;
    }
    return PARSE_OK;
}
