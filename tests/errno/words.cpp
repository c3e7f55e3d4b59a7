// Prints, one a line, "N<TAB>TEXT" for every errno value N from 1 to 1199 (MIPS numbers its
// errors up to 1133): the tool's words for it on the C library this is built on, or, built
// with -DSTRERROR, that C library's own strerror.
#include <cstdio>
#include <cstring>

#include "board/error_text.h"

int main() {
    for (int err = 1; err < 1200; ++err) {
#ifdef STRERROR
        const char *text = std::strerror(err);
#else
        const char *text = error_text(err);
#endif
        std::printf("%d\t%s\n", err, text);
    }
    return 0;
}
