#include "board/device.h"

#include <cerrno>
#include <cstring>

#include "board/layout.h"

board_device::board_device(const char *mode) : fp(std::fopen(BOARD_DATA_DEVICE, mode)) {
    if (fp == nullptr) {
        std::printf("Cannot open %s: %s\n", BOARD_DATA_DEVICE, std::strerror(errno));
        return;
    }
    // Unbuffered: every read and write goes straight to the device, so a read-back sees
    // the flash and not a copy in the stream's buffer, and a failed write fails at once.
    std::setvbuf(fp, nullptr, _IONBF, 0);
}

board_device::~board_device() {
    if (fp != nullptr)
        std::fclose(fp);
}

void report_read_error(long at, int err) {
    std::printf("Cannot read %s at 0x%04lX: %s\n", BOARD_DATA_DEVICE, at, std::strerror(err));
}

void report_write_error(long at, int err) {
    std::printf("Cannot write %s at 0x%04lX: %s\n", BOARD_DATA_DEVICE, at, std::strerror(err));
}

void report_erase_error(long at, int err) {
    std::printf("Cannot erase %s at 0x%04lX: %s\n", BOARD_DATA_DEVICE, at, std::strerror(err));
}

void report_verify_error(long at) {
    std::printf("Verify failed on %s at 0x%04lX\n", BOARD_DATA_DEVICE, at);
}

int device_read(std::FILE *fp, long at, void *buf, size_t len, size_t *got) {
    errno = 0;
    if (std::fseek(fp, at, SEEK_SET) != 0) {
        report_read_error(at, errno);
        return 0;
    }
    *got = std::fread(buf, 1, len, fp);
    if (*got < len && std::ferror(fp)) {
        report_read_error(at, errno != 0 ? errno : EIO);
        std::clearerr(fp);
        return 0;
    }
    std::clearerr(fp);
    return 1;
}

int device_write(std::FILE *fp, long at, const void *buf, size_t len) {
    errno = 0;
    if (std::fseek(fp, at, SEEK_SET) != 0 || std::fwrite(buf, 1, len, fp) != len ||
        std::fflush(fp) != 0) {
        int err = errno != 0 ? errno : EIO;
        std::clearerr(fp);
        return err;
    }
    return 0;
}

int device_verify(std::FILE *fp, long at, const void *expected, size_t len) {
    unsigned char back[256]; // a field in one read, an erase block piece by piece
    for (size_t done = 0; done < len; done += sizeof(back)) {
        size_t part = len - done < sizeof(back) ? len - done : sizeof(back);
        size_t got = 0;
        if (!device_read(fp, at + static_cast<long>(done), back, part, &got))
            return 0;
        if (got != part ||
            std::memcmp(back, static_cast<const unsigned char *>(expected) + done, part) != 0) {
            report_verify_error(at);
            return 0;
        }
    }
    return 1;
}
