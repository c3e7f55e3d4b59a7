#include "board/flash_geometry.h"

#include <cstdio>
#include <cstring>

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "board/layout.h"

namespace {

// The reason a geometry is refused, printed after "Cannot write /dev/mtd5: "; null when it
// is usable.
const char *geometry_fault(const flash_geometry *g, char *why, size_t len) {
    uint32_t erase = g->erase_size;
    if (erase == 0)
        return "it needs erasing but reports an erase size of 0";
    if ((erase & (erase - 1)) != 0)
        std::snprintf(why, len, "its erase size 0x%X is not a power of two", erase);
    else if (erase > g->size)
        std::snprintf(why, len, "its erase size 0x%X is larger than the partition (0x%X)", erase,
                      g->size);
    else if (erase > MAX_ERASE_SIZE)
        std::snprintf(why, len, "its erase size 0x%X is larger than the 0x%X bytes it can copy",
                      erase, MAX_ERASE_SIZE);
    else if (g->size % erase != 0)
        std::snprintf(why, len, "its size 0x%X is not a whole number of 0x%X-byte erase blocks",
                      g->size, erase);
    else
        return nullptr;
    return why;
}

} // namespace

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
    char why[96];
    const char *fault = geometry_fault(geometry, why, sizeof(why));
    if (fault != nullptr && report)
        std::printf("Cannot write %s: %s\n", BOARD_DATA_DEVICE, fault);
    return fault == nullptr;
}
