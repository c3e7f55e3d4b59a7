// Whether the flash protects any other MTD device than the partition. A serial NOR chip
// protects one range from its top or its bottom: where the partition's locked run reaches its
// end and another partition is locked too, that range may reach past the partition, and the
// kernel's unlock of a part of it would move it or open the rest (drivers/mtd/spi-nor/swp.c,
// which compares the BP bits without TB). That must be known before the first unlock.
#pragma once

// Whether another MTD device locks its first or its last erase block, as MEMISLOCKED answers
// on a read-only descriptor of each, /dev/mtd0 on up to the first that does not open (a
// range from a chip's top or bottom that covers a part of a partition covers one of those):
// 1 yes; 0 no (a device without lock calls locks nothing); -1 where one does not say.
int chip_locks_another(int fd);
