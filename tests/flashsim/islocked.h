// MEMISLOCKED as the simulator gets it from tests/shims/lock_ranges.c: an _IOW ioctl, for
// which FUSE passes the range (it passes none for the _IOR MEMISLOCKED itself).
#pragma once

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#define FLASHSIM_ISLOCKED _IOW('M', 0x7F, struct erase_info_user)
