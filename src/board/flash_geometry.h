// What an MTD partition's driver says of its flash, and whether the tool can handle it:
// every run that touches the flash, a display too, goes by the same check.
#pragma once

#include <cstdint>

struct flash_geometry {
    uint32_t size;
    uint32_t erase_size;
    uint32_t write_size;
    bool writeable;
    bool needs_erase; // false for RAM-like devices, which a write simply overwrites
};

// Large enough for the erase blocks of the NOR chips such boards carry: the most one erase
// block's copy can hold.
constexpr uint32_t MAX_ERASE_SIZE = 256 * 1024;

// 1 when the descriptor is an MTD device (it answers MEMGETINFO), with its geometry.
int flash_probe(int fd, flash_geometry *geometry);

// True when each erase block can be copied and replaced whole: an erase size that is a
// power of two, no larger than the partition or MAX_ERASE_SIZE, a partition of whole
// blocks, a write size (0 or 1: any byte) that is a power of two no larger than a block,
// and blocks that each field lies in whole. With `report`, says what is wrong, as the
// refusal of a write.
bool flash_geometry_usable(const flash_geometry *geometry, bool report);
