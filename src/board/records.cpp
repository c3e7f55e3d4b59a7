/*
 * Holds the records a run fills and the constant table that points into them. Bytes stored through
 * an entry's pointers land in the global record, from where the write takes them.
 */
#include "board/records.h"

mac_record mac0;
mac_record mac1;
wmac_record wmac0;
wmac_record wmac1;

namespace {

constexpr long radio_field(long block_at, long from_block) {
    return block_at + from_block;
}

// The position is the interface index, so the order must not change. mac1's display read starts at
// mac0's address, not its own.
const board_iface ifaces[IFACE_COUNT] = {
    {"mac0", "eth0", "eth0", mac0.MAC, nullptr, ETH0_MAC_AT, ETH0_MAC_AT, NO_FIELD, NO_FIELD},
    {"mac1", "eth1", "eth1", mac1.MAC, nullptr, ETH0_MAC_AT, ETH1_MAC_AT, NO_FIELD, NO_FIELD},
    {"wmac0", "wifi0", "WiFi0", wmac0.MAC, &wmac0.opFlag,
     radio_field(RADIO0_BLOCK_AT, RADIO_MAC_FROM_BLOCK),
     radio_field(RADIO0_BLOCK_AT, RADIO_MAC_FROM_BLOCK),
     radio_field(RADIO0_BLOCK_AT, RADIO_LABEL_FROM_BLOCK),
     radio_field(RADIO0_BLOCK_AT, RADIO_OPFLAG_FROM_BLOCK)},
    {"wmac1", "wifi1", "WiFi1", wmac1.MAC, &wmac1.opFlag,
     radio_field(RADIO1_BLOCK_AT, RADIO_MAC_FROM_BLOCK),
     radio_field(RADIO1_BLOCK_AT, RADIO_MAC_FROM_BLOCK),
     radio_field(RADIO1_BLOCK_AT, RADIO_LABEL_FROM_BLOCK),
     radio_field(RADIO1_BLOCK_AT, RADIO_OPFLAG_FROM_BLOCK)},
};

// A layout change that moves either of these two fields stops the build.
static_assert(radio_field(RADIO0_BLOCK_AT, RADIO_MAC_FROM_BLOCK) == 0x1002, "wifi0 MAC place");
static_assert(radio_field(RADIO1_BLOCK_AT, RADIO_OPFLAG_FROM_BLOCK) == 0x5021, "wifi1 flags");

} // namespace

const board_iface *board_iface_at(int index) {
    if (index < 0 || index >= IFACE_COUNT)
        return nullptr;
    return &ifaces[index];
}
