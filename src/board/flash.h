// Writing on raw flash behind the kernel's MTD character driver, where programming can
// only clear bits and setting one needs its whole erase block erased and rewritten.
#pragma once

#include "board/field.h"
#include "board/flash_geometry.h"

// The fields written so that the flash ends up holding exactly them, and every other byte
// of the partition survives. Returns WRITE_DONE or WRITE_FAILED.
int flash_write_fields(int fd, const flash_geometry *geometry, const board_iface *iface,
                       const board_field *fields, int count);
