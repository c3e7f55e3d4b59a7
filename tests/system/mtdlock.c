/*
 * The tests' view of a partition's protection, as flash_lock and flash_unlock of mtd-utils
 * would give it, on /dev/mtd5:
 *     mtdlock lock|unlock|query OFFSET LENGTH...
 * runs MEMLOCK, MEMUNLOCK or MEMISLOCKED over each range in turn and prints one line for
 * each: "0x1000+0x1000 locked", "... unlocked", "... done", or "... error REASON". The
 * exit status is 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        fprintf(stderr, "usage: mtdlock lock|unlock|query OFFSET LENGTH...\n");
        return 2;
    }
    int fd = open("/dev/mtd5", O_RDWR);
    if (fd < 0) {
        printf("open error %s\n", strerror(errno));
        return 0;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        struct erase_info_user range = {(unsigned)strtoul(argv[i], NULL, 0),
                                        (unsigned)strtoul(argv[i + 1], NULL, 0)};
        int r;
        if (strcmp(argv[1], "lock") == 0)
            r = ioctl(fd, MEMLOCK, &range);
        else if (strcmp(argv[1], "unlock") == 0)
            r = ioctl(fd, MEMUNLOCK, &range);
        else
            r = ioctl(fd, MEMISLOCKED, &range);
        printf("0x%x+0x%x ", range.start, range.length);
        if (r < 0)
            printf("error %s\n", strerror(errno));
        else if (strcmp(argv[1], "query") == 0)
            printf("%s\n", r == 1 ? "locked" : "unlocked");
        else
            printf("done\n");
    }
    return 0;
}
