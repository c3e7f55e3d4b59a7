#include "board/flash_geometry.h"

#include <cstdio>
#include <cstring>

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "board/layout.h"

int flash_probe(int fd, flash_geometry *geometry) {
    mtd_info_user info;
    std::memset(&info, 0, sizeof(info));
    if (ioctl(fd, MEMGETINFO, &info) != 0)
        return 0;
    geometry->size = info.size;
    geometry->erase_size = info.erasesize;
    geometry->write_size = info.writesize;
    geometry->writeable = (info.flags & MTD_WRITEABLE) != 0;
    geometry->needs_erase = (info.flags & MTD_NO_ERASE) == 0;
    return 1;
}

bool flash_geometry_usable(const flash_geometry *geometry, bool report) {
    uint32_t erase = geometry->erase_size, size = geometry->size, write = geometry->write_size;
    // Each reason tells of one of the sizes, `first` ("its erase size 0x..."; none for the
    // first reason), then may take one more number.
    const char *why = nullptr;
    const char *which = "erase ";
    uint32_t first = erase, second = size;
    if (erase == 0) {
        why = "it needs erasing but reports an erase size of 0\n";
        which = nullptr;
    } else if ((erase & (erase - 1)) != 0) {
        why = "is not a power of two\n";
    } else if (erase > size) {
        why = "is larger than the partition (0x%X)\n";
    } else if (erase > MAX_ERASE_SIZE) {
        why = "is larger than the 0x%X bytes it can copy\n";
        second = MAX_ERASE_SIZE;
    } else if (size % erase != 0) {
        why = "is not a whole number of 0x%X-byte erase blocks\n";
        which = "";
        first = size;
        second = erase;
    } else if ((write & (write - 1)) != 0) {
        // A block is programmed in whole units from its start: a unit that does not divide
        // it leaves its last bytes unwritable.
        why = "is not a power of two\n";
        which = "write ";
        first = write;
    } else if (write > erase) {
        why = "is larger than its erase size (0x%X)\n";
        which = "write ";
        first = write;
        second = erase;
    } else if (erase < MIN_ERASE_SIZE) {
        // A block's copy and its record tell of whole fields.
        why = "splits a field between two blocks (it takes 0x%X or more)\n";
        second = MIN_ERASE_SIZE;
    }
    if (why != nullptr && report) {
        std::printf("Cannot write %s: ", BOARD_DATA_DEVICE);
        if (which != nullptr)
            std::printf("its %ssize 0x%X ", which, first);
        std::printf(why, second);
    }
    return why == nullptr;
}
