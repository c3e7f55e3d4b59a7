#include "board/block_backup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "board/device.h"
#include "board/layout.h"

namespace {

int sync_directory(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    int err = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    close(fd);
    return err;
}

// Writes the new file and syncs it; returns 0 or an errno value.
int save_file(const char *dir, const char *path, const void *bytes, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    int err = device_write(fd, 0, bytes, len);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0)
        err = sync_directory(dir);
    if (err != 0)
        unlink(path); // ours, made just now: a partial copy must not pass for a good one
    return err;
}

} // namespace

int backup_save(block_backup *backup, long block_at, const void *bytes, size_t len) {
    const char *dir = std::getenv(BACKUP_DIR_VARIABLE);
    if (dir == nullptr || *dir == '\0')
        dir = DEFAULT_BACKUP_DIR;
    backup->block_at = block_at;
    int n = std::snprintf(backup->path, sizeof(backup->path), "%s/boardmac-mtd5-0x%04lX.bin", dir,
                          block_at);
    int err = n < 0 || static_cast<size_t>(n) >= sizeof(backup->path)
                  ? ENAMETOOLONG
                  : save_file(dir, backup->path, bytes, len);
    if (err != 0) {
        std::printf("Cannot save %s at 0x%04lX to %s: %s\n", BOARD_DATA_DEVICE, block_at,
                    backup->path, std::strerror(err));
        return 0;
    }
    return 1;
}

void backup_discard(const block_backup *backup) {
    unlink(backup->path);
}

void backup_report_kept(const block_backup *backup) {
    std::printf("Kept the old contents of %s at 0x%04lX in %s\n", BOARD_DATA_DEVICE,
                backup->block_at, backup->path);
}
