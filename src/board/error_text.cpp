#include "board/error_text.h"

#include <cerrno>
#include <cstring>

namespace {

struct error_words {
    int err;
    const char *text;
};

// Where musl's strerror says something else.
constexpr error_words TEXTS[] = {
    {EIO, "Input/output error"},
    {ENOMEM, "Cannot allocate memory"},
    {EBUSY, "Device or resource busy"},
    {EXDEV, "Invalid cross-device link"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {ESPIPE, "Illegal seek"},
    {EDEADLK, "Resource deadlock avoided"},
    {ETIME, "Timer expired"},
    {ENAMETOOLONG, "File name too long"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ELOOP, "Too many levels of symbolic links"},
    {EOPNOTSUPP, "Operation not supported"},
    {EUCLEAN, "Structure needs cleaning"},
    {ETIMEDOUT, "Connection timed out"},
    {ESTALE, "Stale file handle"},
    {EDQUOT, "Disk quota exceeded"},
};

} // namespace

const char *error_text(int err) {
    for (const error_words &words : TEXTS)
        if (words.err == err)
            return words.text;
    return std::strerror(err);
}
