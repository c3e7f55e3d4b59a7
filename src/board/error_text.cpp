#include "board/error_text.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

struct error_words {
    int err;
    const char *text;
};

// glibc's words for every error that the board's C library words otherwise (on MIPS, where
// tests/errno/check compares them): scripts match the tool's lines, whichever C library
// it runs on. Left out are the errors only robust mutexes (EOWNERDEAD, ENOTRECOVERABLE),
// rfkill (ERFKILL) and memory failures (EHWPOISON) raise, which no call of the tool meets.
// glibc's own build needs no table; musl's costs 1.7 KiB.
#if defined(__UCLIBC__)
#define HAS_ERROR_WORDS
constexpr error_words TEXTS[] = {
    {ESTALE, "Stale file handle"},          {ECANCELED, "Operation canceled"},
    {ENOKEY, "Required key not available"}, {EKEYEXPIRED, "Key has expired"},
    {EKEYREVOKED, "Key has been revoked"},  {EKEYREJECTED, "Key was rejected by service"},
};
#elif !defined(__GLIBC__) // musl
#define HAS_ERROR_WORDS
constexpr error_words TEXTS[] = {
    {EIO, "Input/output error"},
    {ECHILD, "No child processes"},
    {ENOMEM, "Cannot allocate memory"},
    {EBUSY, "Device or resource busy"},
    {EXDEV, "Invalid cross-device link"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {ESPIPE, "Illegal seek"},
    {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Numerical result out of range"},
    {ECHRNG, "Channel number out of range"},
    {EL2NSYNC, "Level 2 not synchronized"},
    {EL3HLT, "Level 3 halted"},
    {EL3RST, "Level 3 reset"},
    {ELNRNG, "Link number out of range"},
    {EUNATCH, "Protocol driver not attached"},
    {ENOCSI, "No CSI structure available"},
    {EL2HLT, "Level 2 halted"},
    {EDEADLK, "Resource deadlock avoided"},
    {EBADE, "Invalid exchange"},
    {EBADR, "Invalid request descriptor"},
    {EXFULL, "Exchange full"},
    {ENOANO, "No anode"},
    {EBADRQC, "Invalid request code"},
    {EBADSLT, "Invalid slot"},
    {EBFONT, "Bad font file format"},
    {ETIME, "Timer expired"},
    {ENONET, "Machine is not on the network"},
    {ENOPKG, "Package not installed"},
    {EREMOTE, "Object is remote"},
    {EADV, "Advertise error"},
    {ESRMNT, "Srmount error"},
    {ECOMM, "Communication error on send"},
    {EDOTDOT, "RFS specific error"},
    {ENAMETOOLONG, "File name too long"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ENOTUNIQ, "Name not unique on network"},
    {EREMCHG, "Remote address changed"},
    {ELIBACC, "Can not access a needed shared library"},
    {ELIBBAD, "Accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "Attempting to link in too many shared libraries"},
    {ELIBEXEC, "Cannot exec a shared library directly"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {ELOOP, "Too many levels of symbolic links"},
    {ERESTART, "Interrupted system call should be restarted"},
    {ESTRPIPE, "Streams pipe error"},
    {EUSERS, "Too many users"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EMSGSIZE, "Message too long"},
    {EOPNOTSUPP, "Operation not supported"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ENETUNREACH, "Network is unreachable"},
    {ENETRESET, "Network dropped connection on reset"},
    {ECONNABORTED, "Software caused connection abort"},
    {EISCONN, "Transport endpoint is already connected"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {EUCLEAN, "Structure needs cleaning"},
    {ENOTNAM, "Not a XENIX named type file"},
    {ENAVAIL, "No XENIX semaphores available"},
    {EISNAM, "Is a named type file"},
    {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "Too many references: cannot splice"},
    {ETIMEDOUT, "Connection timed out"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EDQUOT, "Disk quota exceeded"},
};
#endif

#ifdef HAS_ERROR_WORDS
constexpr int TEXT_COUNT = sizeof(TEXTS) / sizeof(TEXTS[0]);

constexpr size_t words_length() {
    size_t n = 0;
    for (const error_words &words : TEXTS)
        for (const char *c = words.text;; ++c, ++n)
            if (*c == '\0') {
                ++n;
                break;
            }
    return n;
}

constexpr bool numbers_fit() {
    for (const error_words &words : TEXTS)
        if (words.err < 0 || words.err > 0xFFFF)
            return false;
    return true;
}
static_assert(numbers_fit(), "every error number fits its 16 bits");

// The table as the program keeps it, made when it is compiled: each error's number, and
// every text one after another, each ending with its NUL, in the same order. The program
// then holds no pointer per text (on musl, a fifth of the table's bytes).
struct packed_texts {
    unsigned short err[TEXT_COUNT];
    char words[words_length()];
    constexpr packed_texts() : err(), words() {
        size_t n = 0;
        for (int i = 0; i < TEXT_COUNT; ++i) {
            err[i] = static_cast<unsigned short>(TEXTS[i].err);
            for (const char *c = TEXTS[i].text; *c != '\0'; ++c)
                words[n++] = *c;
            words[n++] = '\0';
        }
    }
};
constexpr packed_texts PACKED;
#endif

} // namespace

const char *error_text(int err) {
#ifdef HAS_ERROR_WORDS
    const char *words = PACKED.words;
    for (int i = 0; i < TEXT_COUNT; ++i) {
        if (PACKED.err[i] == err)
            return words;
        while (*words++ != '\0') {
        }
    }
#endif
    return std::strerror(err);
}
