/*
 * The tests' view of a partition's protection, as flash_lock and flash_unlock of mtd-utils
 * would give it, on /dev/mtd5:
 *     mtdlock [on N] lock|unlock|query OFFSET LENGTH...
 * runs MEMLOCK, MEMUNLOCK or MEMISLOCKED over each range in turn (on /dev/mtdN with "on N":
 * another partition, as a firmware locks its boot loader's) and prints one line for each:
 * "0x1000+0x1000 locked", "... unlocked", "... done", or "... error REASON";
 *     mtdlock chip FIRST LAST
 * runs MEMISLOCKED over the first and the last 64 KiB of each partition from FIRST to LAST,
 * on its read-only node /dev/mtdNro (/dev/mtd5 is the tool's), and prints "mtdN locked
 * unlocked" and so on, or "mtdN error REASON". The exit status is 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int chip(int argc, char **argv) {
    for (int n = atoi(argv[2]); argc > 3 && n <= atoi(argv[3]); ++n) {
        char path[32];
        struct mtd_info_user info;
        snprintf(path, sizeof(path), "/dev/mtd%dro", n);
        int fd = open(path, O_RDONLY);
        printf("mtd%d", n);
        if (fd >= 0 && ioctl(fd, MEMGETINFO, &info) != 0) {
            close(fd);
            fd = -1;
        }
        for (int end = 0; end < 2 && fd >= 0; ++end) {
            struct erase_info_user range = {end ? info.size - 0x10000 : 0, 0x10000};
            int r = ioctl(fd, MEMISLOCKED, &range);
            printf(" %s", r < 0 ? strerror(errno) : r == 1 ? "locked" : "unlocked");
        }
        printf("%s%s\n", fd < 0 ? " error " : "", fd < 0 ? strerror(errno) : "");
        if (fd >= 0)
            close(fd);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "chip") == 0)
        return chip(argc, argv);
    char path[32] = "/dev/mtd5";
    if (argc > 3 && strcmp(argv[1], "on") == 0) {
        snprintf(path, sizeof(path), "/dev/mtd%s", argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 4 || (argc - 2) % 2 != 0) {
        fprintf(stderr, "usage: mtdlock [on N] lock|unlock|query OFFSET LENGTH...\n");
        return 2;
    }
    int fd = open(path, O_RDWR);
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
