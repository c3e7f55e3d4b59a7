#include "board/signal_guard.h"

#include <cstdio>

signal_guard::signal_guard() {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGFPE);
    sigdelset(&all, SIGILL);
    sigprocmask(SIG_BLOCK, &all, &before);
}

signal_guard::~signal_guard() {
    // A held signal may end the run the moment it is let through: what the run printed
    // (where a kept copy is, above all) reaches its reader first.
    std::fflush(nullptr); // stdout, the only stream
    sigprocmask(SIG_SETMASK, &before, nullptr);
}
