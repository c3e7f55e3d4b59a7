// A block's copy bound to the file it sits in, as the tool binds the copies it saves: the
// record's tail holds the file's inode number and its file system's id (docs/journal.md),
// and the record's CRC covers them; from version 5 on, a stamp of the file's change time
// follows the record. The tests plant copies with it, and check a copy the tool saved
// against the file the tool saved it in.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// CRC-32 with the IEEE polynomial, as zlib's crc32() gives it.
inline uint32_t crc_of(const std::vector<unsigned char> &bytes, size_t from, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < from + len; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1u ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

inline void put_big_endian_at(std::vector<unsigned char> &out, size_t at, uint64_t value, int len) {
    for (int i = len - 1; i >= 0; --i, value >>= 8)
        out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value);
}

// Writes the binding of the file open as `fd` into the record (version 3 on) that follows the
// `block_len` old bytes of `copy`, and its CRC anew; with `high` 0 or more, as if the file's
// inode number had those high 32 bits (a file whose number differs from it there alone).
// Returns false when the record is of another version, or the file cannot be looked at.
inline bool bind_copy(std::vector<unsigned char> &copy, size_t block_len, int fd,
                      long long high = -1) {
    struct stat st;
    struct statfs fs;
    size_t binding_len = 8 + 8, crc_len = 4;
    if (copy.size() < block_len + 8 + binding_len + crc_len || copy[block_len + 5] < 3 ||
        fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
        return false;
    size_t end = copy.size() - crc_len;
    uint64_t inode = static_cast<uint64_t>(st.st_ino);
    if (high >= 0)
        inode = static_cast<uint64_t>(high) << 32 | (inode & 0xFFFFFFFFu);
    put_big_endian_at(copy, end - binding_len, inode, 8);
    put_big_endian_at(copy, end - 8, static_cast<uint32_t>(fs.f_fsid.__val[0]), 4);
    put_big_endian_at(copy, end - 4, static_cast<uint32_t>(fs.f_fsid.__val[1]), 4);
    put_big_endian_at(copy, end, crc_of(copy, block_len, end - block_len), 4);
    return true;
}

constexpr size_t STAMP_BYTES = 4;

// The copy (its record of version 5 on, bound) with the stamp that the file open as `fd`
// has now in place of any it had: the low 32 bits of its ctime in seconds. A copy of another
// version is given back as it is.
inline std::vector<unsigned char> stamped_as(std::vector<unsigned char> copy, size_t block_len,
                                             int fd) {
    struct stat st;
    if (copy.size() < block_len + 8 || copy[block_len + 5] < 5 || fstat(fd, &st) != 0)
        return copy;
    size_t record_len = static_cast<size_t>(copy[block_len + 6]) << 8 | copy[block_len + 7];
    copy.resize(block_len + record_len + STAMP_BYTES);
    put_big_endian_at(copy, block_len + record_len, static_cast<uint32_t>(st.st_ctime), 4);
    return copy;
}
