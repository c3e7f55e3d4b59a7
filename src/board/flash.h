// Writing on raw flash behind the kernel's MTD character driver, where programming can
// only clear bits and setting one needs its whole erase block erased and rewritten.
#pragma once

#include <cstdint>

#include "board/field.h"

struct flash_geometry {
    uint32_t size;
    uint32_t erase_size;
    uint32_t write_size;
    bool writeable;
    bool needs_erase; // false for RAM-like devices, which a write simply overwrites
};

// 1 when the descriptor is an MTD device (it answers MEMGETINFO), with its geometry.
int flash_probe(int fd, flash_geometry *geometry);

// The fields written so that the flash ends up holding exactly them, and every other byte
// of the partition survives. Returns WRITE_DONE or WRITE_FAILED.
int flash_write_fields(int fd, const flash_geometry *geometry, const board_iface *iface,
                       const board_field *fields, int count);
