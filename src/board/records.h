// The address records of the four interfaces, and the one table that ties each interface
// index to its record, its printed names and its places in the partition.
#pragma once

#include "board/layout.h"

struct mac_record {
    unsigned char MAC[MAC_LEN];
};

struct wmac_record {
    unsigned char MAC[MAC_LEN];
    unsigned char opFlag;
};

extern mac_record mac0;
extern mac_record mac1;
extern wmac_record wmac0;
extern wmac_record wmac1;

constexpr long NO_FIELD = -1;

struct board_iface {
    const char *record_name; // in the per-byte echo lines
    const char *write_name;  // in the write confirmations
    const char *show_name;   // in the display
    unsigned char *mac;      // the record's address bytes
    unsigned char *op_flag;  // null for a wired port
    long show_read_at;       // where the display's read starts
    long mac_at;
    long label_at;  // NO_FIELD for a wired port
    long opflag_at; // NO_FIELD for a wired port
};

// The interface with this index, or null when no interface has it.
const board_iface *board_iface_at(int index);
