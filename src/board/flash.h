// Writing on raw flash behind the kernel's MTD character driver, where programming can
// only clear bits and setting one needs its whole erase block erased and rewritten.
#pragma once

#include "board/field.h"
#include "board/flash_geometry.h"

// Takes the flash for a write of `fields`, whatever the device says of its erasing: it must
// be writable, hold the fields, and, where it needs erasing, have a geometry the tool can
// handle; then the exclusive lock is taken and the journal looked at, a copy left by a run
// that was cut short put back. Returns 1 when the fields can be written; says why and
// returns 0 otherwise.
int flash_take_for_writing(int fd, const flash_geometry *geometry, const board_field *fields,
                           int count);

// Once the flash is taken, the fields written so that the flash ends up holding exactly them, and
// every other byte of the partition survives. Returns WRITE_DONE or WRITE_FAILED.
int flash_write_fields(int fd, const flash_geometry *geometry, const board_iface *iface,
                       const board_field *fields, int count);
