#include "board/copy_record.h"

#include <cstring>

#include "board/crc32.h"
#include "board/layout.h"

namespace {

// Every run saves the newest version; an older one is still read.
constexpr unsigned VERSION = RECORD_STAMPED;
constexpr size_t VERSION_AT = 4, LENGTH_AT = 6;
constexpr size_t NAME_AT = 8, BLOCK_AT = 24, ERASE_AT = 28, CRC_AT = 32, COUNT_AT = 36;
constexpr size_t HEADER_LEN = 38;
constexpr size_t CRC_LEN = 4, FINGERPRINT_LEN = 4, BINDING_LEN = 4 * BINDING_WORDS;
constexpr size_t FLAGS_LEN = 2, LOCKED_RUN_LEN = 8;
constexpr uint32_t FLAG_LOCKED = 1;

static_assert(HEADER_LEN + MAX_FIELDS * (6 + COPY_FIELD_MAX) + FINGERPRINT_LEN + LOCKED_RUN_LEN +
                      BINDING_LEN + CRC_LEN ==
                  COPY_RECORD_MAX,
              "the longest record fits COPY_RECORD_MAX");

// What a version says of the lock: a flag, the run, or nothing.
size_t lock_len(unsigned version) {
    return version >= RECORD_LOCKED_RUN ? LOCKED_RUN_LEN : version >= RECORD_BOUND ? FLAGS_LEN : 0;
}

// The bytes that follow a version's fields: its fingerprint, lock and binding, its CRC.
size_t tail_len(unsigned version) {
    return CRC_LEN + (version >= RECORD_FINGERPRINT ? FINGERPRINT_LEN : 0) + lock_len(version) +
           (version >= RECORD_BOUND ? BINDING_LEN : 0);
}
static_assert(MAC_LEN <= COPY_FIELD_MAX, "every field fits a record's field");
static_assert(text_length(BOARD_DATA_NAME) < static_cast<int>(BLOCK_AT - NAME_AT),
              "the device's name fits the record with a NUL after it");

void put(unsigned char *at, uint32_t value, int len) {
    for (int i = len - 1; i >= 0; --i, value >>= 8)
        at[i] = static_cast<unsigned char>(value);
}

uint32_t get(const unsigned char *at, int len) {
    uint32_t value = 0;
    for (int i = 0; i < len; ++i)
        value = value << 8 | at[i];
    return value;
}

// What every record of this device starts with: the magic, the version, room for the
// length, and the device's name, NUL-padded; made when the program is compiled.
struct record_start {
    unsigned char bytes[BLOCK_AT];
    constexpr record_start() : bytes() {
        const char *magic = "BMCP";
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<unsigned char>(magic[i]);
        bytes[VERSION_AT + 1] = VERSION;
        for (int i = 0; BOARD_DATA_NAME[i] != '\0'; ++i)
            bytes[NAME_AT + i] = static_cast<unsigned char>(BOARD_DATA_NAME[i]);
    }
};
constexpr record_start RECORD_START;
static_assert(VERSION < 256, "the version fits the low byte of its field");

} // namespace

size_t copy_record_make(unsigned char *out, long block_at, uint32_t erase_size,
                        const unsigned char *old_bytes, const copy_record *record) {
    std::memcpy(out, RECORD_START.bytes, BLOCK_AT);
    put(out + VERSION_AT, record->version, 2);
    put(out + BLOCK_AT, static_cast<uint32_t>(block_at), 4);
    put(out + ERASE_AT, erase_size, 4);
    put(out + CRC_AT, crc32_update(0, old_bytes, erase_size), 4);
    unsigned char *at = out + HEADER_LEN;
    for (int i = 0; i < record->count; ++i) {
        const board_field &f = record->fields[i];
        put(at, static_cast<uint32_t>(f.at), 4);
        put(at + 4, static_cast<uint32_t>(f.len), 2);
        std::memcpy(at + 6, f.bytes, static_cast<size_t>(f.len));
        at += 6 + f.len;
    }
    put(out + COUNT_AT, static_cast<uint32_t>(record->count), 2);
    if (record->version >= RECORD_FINGERPRINT) {
        put(at, record->fingerprint, 4);
        at += FINGERPRINT_LEN;
    }
    if (record->version >= RECORD_LOCKED_RUN) {
        put(at, static_cast<uint32_t>(record->locked.at), 4);
        put(at + 4, static_cast<uint32_t>(record->locked.len), 4);
    } else if (record->version >= RECORD_BOUND) {
        put(at, record->locked.len != 0 ? FLAG_LOCKED : 0, 2);
    }
    at += lock_len(record->version);
    if (record->version >= RECORD_BOUND) {
        for (int i = 0; i < BINDING_WORDS; ++i)
            put(at + 4 * i, record->binding.word[i], 4);
        at += BINDING_LEN;
    }
    size_t len = static_cast<size_t>(at - out) + CRC_LEN;
    put(out + LENGTH_AT, static_cast<uint32_t>(len), 2);
    put(at, crc32_update(0, out, len - CRC_LEN), 4);
    return len;
}

void copy_stamp_make(unsigned char *record, size_t len, uint32_t seconds) {
    put(record + len, seconds, 4);
}

record_check copy_record_check(const unsigned char *in, size_t len, long block_at,
                               uint32_t erase_size, const unsigned char *old_bytes,
                               copy_record *record) {
    record->stamped = false;
    if (len < HEADER_LEN + CRC_LEN || std::memcmp(in, RECORD_START.bytes, 4) != 0)
        return RECORD_DAMAGED;
    // Each version ends its fields with a tail of its own; the CRC checks which.
    record->version = get(in + VERSION_AT, 2);
    if (record->version < RECORD_PLAIN || record->version > VERSION)
        return RECORD_DAMAGED;
    size_t own = get(in + LENGTH_AT, 2);
    if (record->version >= RECORD_STAMPED && own <= len && len - own <= STAMP_LEN) {
        const unsigned char *stamp = in + own;
        record->stamped = len - own == STAMP_LEN;
        record->stamp = get(stamp, 4);
        len = own;
    }
    size_t tail = tail_len(record->version);
    if (len < HEADER_LEN + tail)
        return RECORD_DAMAGED;
    const unsigned char *end = in + len - tail;
    // Its fields must fill it exactly.
    const unsigned char *at = in + HEADER_LEN;
    int count = static_cast<int>(get(in + COUNT_AT, 2));
    if (count > MAX_FIELDS)
        return RECORD_DAMAGED;
    for (int i = 0; i < count; ++i) {
        board_field &f = record->fields[i];
        if (end - at < 6)
            return RECORD_DAMAGED;
        f.at = static_cast<long>(get(at, 4));
        f.len = static_cast<int>(get(at + 4, 2));
        f.bytes = at + 6;
        at += 6;
        if (end - at < f.len)
            return RECORD_DAMAGED;
        at += f.len;
    }
    record->count = count;
    if (at != end)
        return RECORD_DAMAGED;
    record->fingerprint = record->version >= RECORD_FINGERPRINT ? get(end, 4) : 0;
    const unsigned char *lock = end + FINGERPRINT_LEN;
    record->locked = {0, 0};
    if (record->version >= RECORD_LOCKED_RUN) {
        uint32_t from = get(lock, 4), run = get(lock + 4, 4),
                 block = static_cast<uint32_t>(block_at);
        // A run that the tool saved holds the block, in whole blocks.
        if (run != 0 && (from % erase_size != 0 || run % erase_size != 0 || from > block ||
                         block - from >= run))
            return RECORD_DAMAGED;
        record->locked = {static_cast<long>(from), static_cast<long>(run)};
    } else if (record->version >= RECORD_BOUND && (get(lock, 2) & FLAG_LOCKED) != 0)
        record->locked = {block_at, static_cast<long>(erase_size)};
    // The file system id is kept, but no longer compared.
    const unsigned char *fs_id = lock + lock_len(record->version) + 8;
    if (record->version >= RECORD_STAMPED)
        for (int i = 2; i < BINDING_WORDS; ++i, fs_id += 4)
            record->binding.word[i] = get(fs_id, 4);
    // What the copy of this block, for that write, saved in the file it was read from,
    // holds, its CRC included: any difference says what is wrong.
    unsigned char want[COPY_RECORD_MAX];
    copy_record_make(want, block_at, erase_size, old_bytes, record);
    if (std::memcmp(want, in, len) == 0) // as long: the same fields fill it
        return RECORD_GOOD;
    if (std::memcmp(in + NAME_AT, want + NAME_AT, CRC_AT - NAME_AT) != 0)
        return RECORD_OTHER_BLOCK; // another device, block or erase size
    if (std::memcmp(in + CRC_AT, want + CRC_AT, 4) != 0)
        return RECORD_BYTES_BAD;
    // All but the file it names is right, and the record is whole: it was saved in another.
    size_t bound_at = len - CRC_LEN - BINDING_LEN;
    bool whole = get(in + len - CRC_LEN, 4) == crc32_update(0, in, len - CRC_LEN);
    return record->version >= RECORD_BOUND && whole && std::memcmp(in, want, bound_at) == 0
               ? RECORD_OTHER_FILE
               : RECORD_DAMAGED;
}
