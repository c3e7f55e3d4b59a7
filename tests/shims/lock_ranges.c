// Loaded with LD_PRELOAD beside the flash simulator: every MEMLOCK, MEMUNLOCK and MEMISLOCKED
// the tool makes is written, with its range and its answer (the result, or minus errno), to
// the file LOCK_RANGES names, a line each ("unlock 0x1000+0x1000 0"). MEMISLOCKED is an _IOR
// ioctl, which FUSE hands the simulator without its input: it goes there as
// FLASHSIM_ISLOCKED, an _IOW one that carries the range, so that each range is answered.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include "../flashsim/islocked.h"

int ioctl(int fd, unsigned long request, ...) {
    int (*real)(int, unsigned long, ...) =
        (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    const char *what = request == MEMLOCK       ? "lock"
                       : request == MEMUNLOCK   ? "unlock"
                       : request == MEMISLOCKED ? "query"
                                                : NULL;
    if (what == NULL)
        return real(fd, request, arg);
    int result = real(fd, request == MEMISLOCKED ? FLASHSIM_ISLOCKED : request, arg);
    int err = errno;
    const char *log = getenv("LOCK_RANGES");
    FILE *f = log != NULL ? fopen(log, "a") : NULL;
    if (f != NULL) {
        const struct erase_info_user *range = arg;
        fprintf(f, "%s 0x%x+0x%x %d\n", what, range->start, range->length,
                result < 0 ? -err : result);
        fclose(f);
    }
    errno = err;
    return result;
}
