#include "standard_fds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool fill_standard_fds() {
    // open() takes the lowest free descriptor: once it returns one above 2, all three are
    // in use. The usual case costs one open and one close.
    int fd;
    do
        fd = openat(AT_FDCWD, "/dev/null", O_RDWR); // the journal's openat: no open() import
    while (fd >= 0 && fd <= STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
        return true;
    }
    // No /dev/null (a minimal /dev, a chroot): the three must be open already (fstat fails
    // with EBADF on one that is not).
    struct stat st;
    for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO; ++std_fd)
        if (fstat(std_fd, &st) != 0)
            return false;
    return true;
}
