// The lock every run takes on the board data device: shared by a display, exclusive by a
// writer and by a put-back, so that no run reads a block another is rewriting. A run that
// another holds up says so, and waits only for so long: a stopped run (SIGSTOP, a debugger,
// a hung driver) must not stop every later one without a word.
#pragma once

// Takes the lock `op` (LOCK_SH or LOCK_EX) on the device open as `fd`. When another run
// holds it, prints "Waiting for another run on DEVICE" and tries again for at most the
// build's wait (a minute). Returns 1 with the lock held; otherwise says why and returns 0.
int device_lock(int fd, int op);
