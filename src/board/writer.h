#pragma once

#include "board/field.h"

// Writes the interface's record into the partition, field by field, reading each back
// before confirming it. Stops at the first failure, which it reports; returns WRITE_DONE
// only when every field is on the device. An index that names no interface writes nothing.
int board_addr_write(int index);
