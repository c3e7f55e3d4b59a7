// Where the board keeps its interface addresses and radio band flags in the board data
// partition. Offsets count bytes from the start of the partition.
#pragma once

#ifndef BOARD_DATA_DEVICE_PATH
#define BOARD_DATA_DEVICE_PATH "/dev/mtd5"
#endif

constexpr const char *BOARD_DATA_DEVICE = BOARD_DATA_DEVICE_PATH;

constexpr const char *base_name(const char *path) {
    const char *name = path;
    for (; *path != '\0'; ++path)
        if (*path == '/')
            name = path + 1;
    return name;
}

constexpr int text_length(const char *text) {
    int n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// The device's name alone ("mtd5"), which names its blocks' copies.
constexpr const char *BOARD_DATA_NAME = base_name(BOARD_DATA_DEVICE_PATH);

constexpr int MAC_LEN = 6;
constexpr int IFACE_COUNT = 4;

// Both wired addresses lie back to back at the start of the partition.
constexpr long ETH0_MAC_AT = 0x0000;
constexpr long ETH1_MAC_AT = 0x0006;

// A radio block mirrors the radio chip's calibration image: address, customer-data
// label and operating flags at fixed distances from the block start.
constexpr long RADIO0_BLOCK_AT = 0x1000;
constexpr long RADIO1_BLOCK_AT = 0x5000;
constexpr long RADIO_MAC_FROM_BLOCK = 2;
constexpr long RADIO_LABEL_FROM_BLOCK = 8;
constexpr long RADIO_OPFLAG_FROM_BLOCK = 0x21;

constexpr int LABEL_LEN = 20;
constexpr char PLATFORM_LABEL_TEXT[] = "Tavrin AP Platform";

// The display reads one window per interface and picks its fields from it.
constexpr int DISPLAY_READ_LEN = 64;

// Operating flags: bit 0 the 5 GHz band, bit 1 the 2.4 GHz band. 0 in a record: leave alone.
constexpr int OPFLAG_MIN = 1;
constexpr int OPFLAG_MAX = 3;

static_assert(sizeof(PLATFORM_LABEL_TEXT) - 1 == 18, "the label is 18 characters");
static_assert(sizeof(PLATFORM_LABEL_TEXT) <= LABEL_LEN, "the label and its NUL fit the field");
static_assert(ETH1_MAC_AT == ETH0_MAC_AT + MAC_LEN, "wired addresses are back to back");
static_assert(ETH1_MAC_AT + MAC_LEN <= DISPLAY_READ_LEN, "one read at 0 covers both wired");
static_assert(RADIO_OPFLAG_FROM_BLOCK - RADIO_MAC_FROM_BLOCK == 31, "flags 31 bytes past MAC");
static_assert(RADIO_OPFLAG_FROM_BLOCK - RADIO_MAC_FROM_BLOCK < DISPLAY_READ_LEN,
              "one read at the radio's address covers its flags");
static_assert(RADIO_MAC_FROM_BLOCK + MAC_LEN <= RADIO_LABEL_FROM_BLOCK &&
                  RADIO_LABEL_FROM_BLOCK + LABEL_LEN <= RADIO_OPFLAG_FROM_BLOCK,
              "radio fields do not overlap");
// Every field lies inside one 4 KiB block, the smallest NOR erase block, so each field
// belongs to exactly one erase block whatever the chip's erase size; and so do all of a
// radio's fields, which lie in its own 4 KiB block.
static_assert(RADIO0_BLOCK_AT % 0x1000 == 0 && RADIO1_BLOCK_AT % 0x1000 == 0 &&
                  RADIO_OPFLAG_FROM_BLOCK < 0x1000 && ETH1_MAC_AT + MAC_LEN <= 0x1000,
              "no field crosses a 4 KiB boundary");

// The smallest erase size (a power of two) whose block boundaries split no field: a block's
// copy and its record tell of whole fields.
constexpr bool whole_in_blocks(long at, long len, long block) {
    return at / block == (at + len - 1) / block;
}
constexpr bool radio_whole_in_blocks(long radio, long block) {
    return whole_in_blocks(radio + RADIO_MAC_FROM_BLOCK, MAC_LEN, block) &&
           whole_in_blocks(radio + RADIO_LABEL_FROM_BLOCK, LABEL_LEN, block) &&
           whole_in_blocks(radio + RADIO_OPFLAG_FROM_BLOCK, 1, block);
}
constexpr bool no_field_split(long block) {
    return whole_in_blocks(ETH0_MAC_AT, MAC_LEN, block) &&
           whole_in_blocks(ETH1_MAC_AT, MAC_LEN, block) &&
           radio_whole_in_blocks(RADIO0_BLOCK_AT, block) &&
           radio_whole_in_blocks(RADIO1_BLOCK_AT, block);
}
constexpr long smallest_unsplitting_block() {
    long block = 1;
    while (!no_field_split(block))
        block *= 2;
    return block;
}
constexpr long MIN_ERASE_SIZE = smallest_unsplitting_block();
static_assert(MIN_ERASE_SIZE == 0x20, "the label at 0x1008 crosses 0x1010");
