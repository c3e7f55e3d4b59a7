#include "board/flash_chip.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int chip_locks_another(int fd) {
    struct stat ours, st;
    if (fstat(fd, &ours) != 0)
        return -1;
    // MTD devices are numbered from 0 without a gap: the first node that does not open ends
    // the list.
    for (int m = 0;; ++m) {
        char path[24];
        std::snprintf(path, sizeof(path), "/dev/mtd%d", m);
        int other = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
        if (other < 0)
            return 0;
        mtd_info_user info;
        int locked = fstat(other, &st) == 0 && ioctl(other, MEMGETINFO, &info) == 0 ? 0 : -1;
        for (int end = 0; locked == 0 && st.st_rdev != ours.st_rdev && end < 2; ++end) {
            erase_info_user range = {end ? info.size - info.erasesize : 0, info.erasesize};
            locked = ioctl(other, MEMISLOCKED, &range);
            if (locked < 0 && (errno == EOPNOTSUPP || errno == ENOTTY))
                locked = 0; // a device without lock calls locks nothing
        }
        close(other);
        if (locked != 0)
            return locked == 1 ? 1 : -1;
    }
}
