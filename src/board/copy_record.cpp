#include "board/copy_record.h"

#include <cstring>

#include "board/crc32.h"
#include "board/layout.h"

namespace {

constexpr unsigned char MAGIC[4] = {'B', 'M', 'C', 'P'};
constexpr unsigned VERSION = 1;
constexpr size_t NAME_LEN = 16;
constexpr size_t HEADER_LEN = 4 + 2 + 2 + NAME_LEN + 4 + 4 + 4 + 2;
constexpr size_t CRC_LEN = 4;

static_assert(HEADER_LEN == 38, "the header as COPY_RECORD_MAX counts it");
static_assert(MAC_LEN <= COPY_FIELD_MAX, "every field fits a record's field");
static_assert(text_length(BOARD_DATA_NAME) < static_cast<int>(NAME_LEN),
              "the device's name fits the record with a NUL after it");

unsigned char *put(unsigned char *at, uint32_t value, int len) {
    for (int i = len - 1; i >= 0; --i, value >>= 8)
        at[i] = static_cast<unsigned char>(value);
    return at + len;
}

uint32_t get(const unsigned char *at, int len) {
    uint32_t value = 0;
    for (int i = 0; i < len; ++i)
        value = value << 8 | at[i];
    return value;
}

bool in_block(long at, int len, long block_at, uint32_t erase_size) {
    return at >= block_at && at + len <= block_at + static_cast<long>(erase_size);
}

} // namespace

size_t copy_record_make(unsigned char *out, long block_at, uint32_t erase_size,
                        const unsigned char *old_bytes, const board_field *fields, int count) {
    std::memset(out, 0, COPY_RECORD_MAX);
    std::memcpy(out, MAGIC, sizeof(MAGIC));
    put(out + 4, VERSION, 2);
    std::memcpy(out + 8, BOARD_DATA_NAME, static_cast<size_t>(text_length(BOARD_DATA_NAME)));
    unsigned char *at = out + 8 + NAME_LEN;
    at = put(at, static_cast<uint32_t>(block_at), 4);
    at = put(at, erase_size, 4);
    at = put(at, crc32_update(0, old_bytes, erase_size), 4);
    unsigned char *count_at = at;
    at += 2;
    unsigned taken = 0;
    for (int i = 0; i < count; ++i) {
        if (!in_block(fields[i].at, fields[i].len, block_at, erase_size))
            continue;
        at = put(at, static_cast<uint32_t>(fields[i].at), 4);
        at = put(at, static_cast<uint32_t>(fields[i].len), 2);
        std::memcpy(at, fields[i].bytes, static_cast<size_t>(fields[i].len));
        at += fields[i].len;
        ++taken;
    }
    put(count_at, taken, 2);
    size_t len = static_cast<size_t>(at - out) + CRC_LEN;
    put(out + 6, static_cast<uint32_t>(len), 2);
    put(at, crc32_update(0, out, len - CRC_LEN), 4);
    return len;
}

record_check copy_record_check(const unsigned char *in, size_t len, long block_at,
                               uint32_t erase_size, const unsigned char *old_bytes,
                               copy_record *record) {
    if (len < sizeof(MAGIC) || std::memcmp(in, MAGIC, sizeof(MAGIC)) != 0)
        return RECORD_MISSING;
    if (len < HEADER_LEN + CRC_LEN || get(in + 4, 2) != VERSION || get(in + 6, 2) != len ||
        get(in + len - CRC_LEN, 4) != crc32_update(0, in, len - CRC_LEN))
        return RECORD_DAMAGED;
    // Sound as a record: its fields must fill it exactly.
    const unsigned char *at = in + HEADER_LEN;
    const unsigned char *end = in + len - CRC_LEN;
    record->count = static_cast<int>(get(in + HEADER_LEN - 2, 2));
    if (record->count > MAX_FIELDS)
        return RECORD_DAMAGED;
    for (int i = 0; i < record->count; ++i) {
        copy_field &f = record->fields[i];
        if (end - at < 6)
            return RECORD_DAMAGED;
        f.at = static_cast<long>(get(at, 4));
        f.len = static_cast<int>(get(at + 4, 2));
        at += 6;
        if (f.len == 0 || f.len > COPY_FIELD_MAX || end - at < f.len)
            return RECORD_DAMAGED;
        std::memcpy(f.bytes, at, static_cast<size_t>(f.len));
        at += f.len;
    }
    if (at != end)
        return RECORD_DAMAGED;
    char name[NAME_LEN + 1] = {};
    std::memcpy(name, in + 8, NAME_LEN);
    if (std::strcmp(name, BOARD_DATA_NAME) != 0 ||
        get(in + 8 + NAME_LEN, 4) != static_cast<uint32_t>(block_at) ||
        get(in + 12 + NAME_LEN, 4) != erase_size)
        return RECORD_OTHER_BLOCK;
    for (int i = 0; i < record->count; ++i)
        if (!in_block(record->fields[i].at, record->fields[i].len, block_at, erase_size))
            return RECORD_OTHER_BLOCK;
    if (get(in + 16 + NAME_LEN, 4) != crc32_update(0, old_bytes, erase_size))
        return RECORD_BYTES_BAD;
    return RECORD_GOOD;
}
