// One run of bytes that a write puts into the partition, and how it gets there.
#pragma once

#include "board/records.h"

constexpr int WRITE_DONE = 1;
constexpr int WRITE_FAILED = 0;

enum field_kind { FIELD_MAC, FIELD_LABEL, FIELD_OPFLAG };

struct board_field {
    field_kind kind;
    long at;
    const unsigned char *bytes;
    int len;
};

// An interface's write touches its address, and for a radio the label and the flags.
constexpr int MAX_FIELDS = 3;

// Writes the field where it belongs and reads it back. Returns WRITE_DONE, or reports the
// failure and returns WRITE_FAILED.
int write_field(int fd, const board_field *field);

// 1 when every field ends by `size`; otherwise reports the first that does not ("the
// partition ends at") and returns 0.
int fields_fit(const board_field *fields, int count, long size);

// Prints the confirmation line of a field once it is on the device; the label has none.
void confirm_field(const board_iface *iface, const board_field *field);
