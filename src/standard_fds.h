#pragma once

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that the device (or a
// copy of one of its blocks) can never be opened as standard output and receive the tool's
// messages. Returns false when one of them is still closed: /dev/null could not be opened,
// and the run must open nothing.
bool fill_standard_fds();
