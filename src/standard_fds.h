#pragma once

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that the device
// can never be opened as standard output and receive the tool's messages.
void fill_standard_fds();
