#include "board/signal_guard.h"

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
    sigprocmask(SIG_SETMASK, &before, nullptr);
}
