// Holds off the signals that another process or the terminal can send, for as long as it
// lives, so that a block between its erase and its read-back is never left half-written.
#pragma once

#include <csignal>

struct signal_guard {
    sigset_t before;

    // Blocks every signal but the synchronous faults (SEGV, BUS, FPE, ILL), which must
    // still end a broken run at once.
    signal_guard();
    // Flushes stdout and puts the mask back: what arrived meanwhile takes effect now.
    ~signal_guard();
    signal_guard(const signal_guard &) = delete;
    signal_guard &operator=(const signal_guard &) = delete;
};
