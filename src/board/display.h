#pragma once

// Prints the address stored for the interface, and a radio's operating flags.
// An index that names no interface prints nothing and leaves the device alone.
void board_addr_show(int index);
