// A small directory tree in memory, served beside the simulated flash as "copies/", for the
// tool's copies of erase blocks: a file system whose faults a test chooses (fsync of a file
// or of a directory failing or unsupported, a removal failing, a size limit, each write
// slowed down, a file that shrinks once it is looked at), and inode numbers as large as it
// chooses.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <string>

struct copies_faults {
    bool fail_fsync = false;         // fsync of a file answers EIO
    bool fail_fsyncdir = false;      // fsync of a directory answers EIO
    unsigned fail_fsyncdir_from = 0; // ... from its Nth call on (0: never), so a save can land
    bool fsyncdir_einval = false;    // fsync of a directory answers EINVAL, as some do
    bool fail_unlink = false;        // removing a file answers EROFS
    bool fail_close = false;         // closing a file opened for writing answers EIO
    bool shrink_on_read = false;     // a file's first read cuts it to half its length
    size_t capacity = 0;             // bytes all files may hold together; 0: no limit
    unsigned delay_ms = 0;           // each write waits this long after creating `mark`
    std::string mark;
    unsigned unlink_delay_ms = 0; // a removal waits this long after creating `unlink_mark`,
    std::string unlink_mark;      // and is lost if the power was cut meanwhile
    bool (*powered)() = nullptr;  // the chip's power, which the removal's storage shares
    ino_t inode_base = 0;         // every inode number is past it (2^32: they need 64 bits)
};

extern copies_faults copies;

constexpr const char *COPIES_ROOT = "/copies";

// Creates `mark` (when set), so that a test sees an operation begin, then waits `ms`: the
// simulator's delays, the flash's and the copies' alike.
void pause_at(const std::string &mark, unsigned ms);

// True for the paths the tree serves: "/copies" and what is under it.
bool copies_path(const char *path);

// The FUSE operations on those paths.
int copies_getattr(const char *path, struct stat *st);
int copies_readdir(const char *path, void *buf, fuse_fill_dir_t fill);
int copies_mkdir(const char *path, mode_t mode);
int copies_create(const char *path, mode_t mode, struct fuse_file_info *fi);
int copies_open(const char *path, struct fuse_file_info *fi);
int copies_read(const char *path, char *buf, size_t size, off_t off);
int copies_write(const char *path, const char *buf, size_t size, off_t off);
int copies_truncate(const char *path, off_t size);
int copies_rename(const char *from, const char *to, unsigned int flags);
int copies_unlink(const char *path);
int copies_rmdir(const char *path);
int copies_fsync();
int copies_fsyncdir();
int copies_chmod(const char *path, mode_t mode);
int copies_chown(const char *path, uid_t uid, gid_t gid);
