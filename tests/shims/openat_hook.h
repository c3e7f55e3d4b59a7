// The openat that a shim loaded with LD_PRELOAD puts before the C library's (and openat64,
// glibc's other name for it): it calls the shim's own
//     static void before_openat(int dirfd, const char *name, int flags);
// with the call's arguments, then the real openat. A shim defines _GNU_SOURCE and
// before_openat, then includes this.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

int openat(int dirfd, const char *name, int flags, ...) {
    int (*real)(int, const char *, int, ...) =
        (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? (mode_t)va_arg(args, int) : 0;
    va_end(args);
    before_openat(dirfd, name, flags);
    return real(dirfd, name, flags, mode);
}

int openat64(int dirfd, const char *name, int flags, ...) __attribute__((alias("openat")));
