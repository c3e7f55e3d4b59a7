#include "board/device_lock.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/file.h>

#include "board/error_text.h"
#include "board/layout.h"

// How long a run waits for another: far beyond a healthy run's hold (a rewrite with its copy
// on a slow flash file system takes seconds). A test build may set less.
#ifndef BOARDMAC_LOCK_WAIT_SECONDS
#define BOARDMAC_LOCK_WAIT_SECONDS 60
#endif

namespace {

constexpr long RETRY_MS = 100;
constexpr long RETRIES = BOARDMAC_LOCK_WAIT_SECONDS * 1000L / RETRY_MS;
static_assert(RETRIES > 0, "a run waits a little for another");

} // namespace

int device_lock(int fd, int op) {
    for (long tried = 0;; ++tried) {
        if (flock(fd, op | LOCK_NB) == 0)
            return 1;
        if (errno != EWOULDBLOCK) {
            std::printf("Cannot lock %s: %s\n", BOARD_DATA_DEVICE, error_text(errno));
            return 0;
        }
        if (tried == RETRIES) {
            std::printf("Cannot lock %s: another run still holds it\n", BOARD_DATA_DEVICE);
            return 0;
        }
        if (tried == 0) {
            std::printf("Waiting for another run on %s\n", BOARD_DATA_DEVICE);
            std::fflush(nullptr); // stdout: a factory log sees the line now, not after the wait
        }
        // poll's timeout is a plain int: nanosleep, in uClibc-ng, is a system call that a
        // kernel built without the 32-bit time calls does not have (it fails at once).
        poll(nullptr, 0, static_cast<int>(RETRY_MS));
    }
}
