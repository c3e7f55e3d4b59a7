/*
 * Checks that fields fit, writes one and reads it back, and prints its confirmation; no state is
 * shared, so the caller keeps that order.
 */
#include "board/field.h"

#include <cstdio>

#include "board/device.h"

int write_field(int fd, const board_field *field) {
    size_t len = static_cast<size_t>(field->len);
    int err = device_write(fd, field->at, field->bytes, len);
    if (err != 0) {
        report_write_error(field->at, err);
        return WRITE_FAILED;
    }
    // A write that reported no error still fails here unless the read-back matches.
    return device_verify(fd, field->at, field->bytes, len) ? WRITE_DONE : WRITE_FAILED;
}

int fields_fit(const board_field *fields, int count, long size) {
    // The end is exclusive: with size 0x1000, six bytes at 0xFFA fit, at 0xFFB they don't.
    for (int i = 0; i < count; ++i)
        if (fields[i].at + fields[i].len > size) {
            report_past_end(fields[i].at, static_cast<unsigned long>(size));
            return 0;
        }
    return 1;
}

// On flash this also runs for a field that already held its bytes, so the line confirms content,
// not a write.
void confirm_field(const board_iface *iface, const board_field *field) {
    const unsigned char *b = field->bytes;
    if (field->kind == FIELD_MAC)
        std::printf("%s Hardware Address:%02X:%02X:%02X:%02X:%02X:%02X\n", iface->write_name, b[0],
                    b[1], b[2], b[3], b[4], b[5]);
    else if (field->kind == FIELD_OPFLAG)
        std::printf("%s OpFlag:0x%02X\n", iface->write_name, b[0]);
}
