// What binds a copy to the file the tool saved it in: the file's inode number and its file
// system's id. A rename keeps both, and so does a remount of jffs2, ubifs or ext4; a copy
// of the file made by cp, tar, scp or rsync, on this board or another, is a new file with a
// number of its own.
#pragma once

#include "board/copy_record.h"

// Reads the binding of the file open as `fd` into `out`. Returns 0 or an errno value.
int copy_binding_of(int fd, copy_binding *out);
