// The board data device: its descriptor for one operation, positioned reads and writes on
// it, and the messages that name the device, the offset and the system's reason.
#pragma once

#include <cstddef>
#include <cstdio>

// Owns the device's descriptor for one operation and closes it on every way out. A plain
// descriptor, not a stdio stream: a stream's buffer would come from the heap.
struct board_device {
    int fd;

    // Opens BOARD_DATA_DEVICE with the open flags (O_RDONLY or O_RDWR); on failure says why
    // and leaves fd at -1.
    explicit board_device(int flags);
    ~board_device();
    board_device(const board_device &) = delete;
    board_device &operator=(const board_device &) = delete;

    // Makes what was written durable and closes the device. Returns 0 or an errno value.
    int sync_and_close();
};

// Reads up to `len` bytes at `at` of any file, stopping only at its end, and stores how
// many in `got`. Returns 0 or an errno value; the caller reports it.
int read_at(int fd, long at, void *buf, size_t len, size_t *got);

// Reads up to `len` bytes at `at`; a short read at the end of the device is not an error.
// Returns 1 on success; reports "Cannot read" and returns 0 otherwise.
int device_read(int fd, long at, void *buf, size_t len, size_t *got);

// Reads exactly `len` bytes at `at`; a short read is reported like a failed one.
int device_read_exactly(int fd, long at, void *buf, size_t len);

// Writes `len` bytes at `at`. Returns 0 or an errno value; the caller reports it, so that
// it can retry first.
int device_write(int fd, long at, const void *buf, size_t len);

// Reads `len` bytes back from `at` and compares them; reports and returns 0 on a mismatch.
int device_verify(int fd, long at, const void *expected, size_t len);

// "Cannot WHAT the device at AT: WHY".
void report_failure(const char *what, long at, const char *why);
void report_read_error(long at, int err);
void report_write_error(long at, int err);
void report_erase_error(long at, int err);
void report_unlock_error(long at, int err);
// The device's sync or close failed: what was written may or may not be on it.
void report_sync_error(int err);
void report_verify_error(long at);
void report_past_end(long at, unsigned long size);
