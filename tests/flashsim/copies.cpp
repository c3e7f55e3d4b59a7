/*
 * Keeps a directory tree in memory as one sorted map from full path to node, and answers file
 * operations on it with 0, a byte count or a negative errno, as FUSE expects. The handlers look
 * their path up with find, and mkdir and create first ask can_add whether the name may be added.
 * The global copies is read during each call, so a fault set between calls acts on the next one.
 * Nothing is stored on disk but the mark files pause_at creates, so the tree ends with the
 * process.
 */
#include "copies.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include <unistd.h>

copies_faults copies;

namespace {

// The initialisers below give only the first five fields, so ino and ctime take their defaults: a
// fresh number and the present time. Copying a node keeps both.
struct node {
    bool dir = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<char> data;
    ino_t ino = next_ino();
    time_t ctime = std::time(nullptr); // set anew at every change, as a kernel sets it

    void changed() { ctime = std::time(nullptr); }

    // Numbers after the simulator's own two (its root and "mtd"), and past the base the
    // options give, never given twice.
    static ino_t next_ino() {
        // With inode_base 0 the first number is 3. Adding a key through tree()[path] also draws a
        // number for the default node that the assignment then overwrites, so numbers have gaps.
        static ino_t last = 2;
        return copies.inode_base + ++last;
    }
};

// Every path, "/copies" itself included, to its node.
std::map<std::string, node> &tree() {
    // Built on first use, so the root's inode number takes in the inode_base set by then.
    static std::map<std::string, node> nodes = [] {
        std::map<std::string, node> n;
        n[COPIES_ROOT] = node{true, 0755, getuid(), getgid(), {}};
        return n;
    }();
    return nodes;
}

// The pointer stays valid while other entries come and go, but not once its own entry is erased.
node *find(const char *path) {
    auto it = tree().find(path);
    return it == tree().end() ? nullptr : &it->second;
}

std::string parent_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

size_t used() {
    size_t total = 0;
    for (const auto &entry : tree())
        total += entry.second.data.size();
    return total;
}

// A new entry needs its parent to be a directory.
int can_add(const char *path) {
    if (find(path) != nullptr)
        return -EEXIST;
    // For "/copies/a/b" this looks up "/copies/a".
    node *parent = find(parent_of(path).c_str());
    return parent == nullptr ? -ENOENT : !parent->dir ? -ENOTDIR : 0;
}

bool has_children(const std::string &path) {
    auto it = tree().upper_bound(path);
    return it != tree().end() && it->first.compare(0, path.size() + 1, path + "/") == 0;
}

} // namespace

void pause_at(const std::string &mark, unsigned ms) {
    if (!mark.empty())
        if (std::FILE *f = std::fopen(mark.c_str(), "w"))
            std::fclose(f);
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into pause, so a
    // wait broken by a signal resumes and doesn't start over.
    timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (ms != 0 && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool copies_path(const char *path) {
    size_t n = std::strlen(COPIES_ROOT);
    // The character after the prefix must end the name or be a slash, which keeps out "/copies2".
    return std::strncmp(path, COPIES_ROOT, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

int copies_getattr(const char *path, struct stat *st) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    std::memset(st, 0, sizeof(*st));
    st->st_ino = n->ino;
    st->st_mode = (n->dir ? S_IFDIR : S_IFREG) | n->mode;
    st->st_nlink = n->dir ? 2 : 1;
    st->st_uid = n->uid;
    st->st_gid = n->gid;
    st->st_size = static_cast<off_t>(n->data.size());
    st->st_ctim.tv_sec = n->ctime;
    return 0;
}

int copies_readdir(const char *path, void *buf, fuse_fill_dir_t fill) {
    node *n = find(path);
    if (n == nullptr || !n->dir)
        return n == nullptr ? -ENOENT : -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // The trailing slash keeps "/copies/ab" out of a listing of "/copies/a", and the search for a
    // further slash drops deeper entries such as "/copies/a/b/c".
    std::string prefix = std::string(path) + "/";
    for (const auto &entry : tree())
        if (entry.first.compare(0, prefix.size(), prefix) == 0 &&
            entry.first.find('/', prefix.size()) == std::string::npos)
            fill(buf, entry.first.c_str() + prefix.size(), nullptr, 0,
                 static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int copies_mkdir(const char *path, mode_t mode) {
    int err = can_add(path);
    // The mask drops file type bits, since the type is held in dir. The owner is the process that
    // made the request.
    if (err == 0)
        tree()[path] =
            node{true, mode & 07777, fuse_get_context()->uid, fuse_get_context()->gid, {}};
    return err;
}

int copies_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    int err = can_add(path);
    if (err == 0) {
        tree()[path] =
            node{false, mode & 07777, fuse_get_context()->uid, fuse_get_context()->gid, {}};
        // Direct I/O bypasses the kernel's page cache, so reads and writes reach the handlers
        // here, where the delays, the size limit and the shrinking take effect.
        fi->direct_io = 1;
        fi->fh = 1; // open for writing: flush gets no open flags, only this
    }
    return err;
}

int copies_open(const char *path, struct fuse_file_info *fi) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    if (n->dir)
        return -EISDIR;
    fi->direct_io = 1;
    fi->fh = (fi->flags & O_ACCMODE) != O_RDONLY;
    return 0;
}

int copies_read(const char *path, char *buf, size_t size, off_t off) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    if (copies.shrink_on_read) {
        // Cleared at once, so one read shrinks one file. The cut comes before the length check: a
        // 100-byte file read from 0 gives 50 bytes, and a read at 50 then gives 0, end of file.
        copies.shrink_on_read = false;
        n->data.resize(n->data.size() / 2);
    }
    if (off < 0 || static_cast<size_t>(off) >= n->data.size())
        return 0;
    size_t len = std::min(size, n->data.size() - static_cast<size_t>(off));
    std::memcpy(buf, n->data.data() + off, len);
    return static_cast<int>(len);
}

int copies_write(const char *path, const char *buf, size_t size, off_t off) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    // The wait comes before any data changes, so whoever sees the mark can act while the old
    // content still stands.
    pause_at(copies.mark, copies.delay_ms);
    size_t end = static_cast<size_t>(off) + size;
    size_t grows = end > n->data.size() ? end - n->data.size() : 0;
    // With capacity 100, 90 bytes used and 30 written at the end of a 40-byte file, room is 10, so
    // size becomes 10 and end 50. Bytes that overwrite existing data need no room. A write
    // starting past the end of the file is refused whole.
    if (copies.capacity != 0 && used() + grows > copies.capacity) {
        // Like a full file system: what fits is written, then ENOSPC.
        size_t room = copies.capacity - used();
        if (room == 0 || static_cast<size_t>(off) > n->data.size())
            return -ENOSPC;
        size = std::min(size, n->data.size() - static_cast<size_t>(off) + room);
        end = static_cast<size_t>(off) + size;
    }
    if (end > n->data.size())
        n->data.resize(end);
    std::memcpy(n->data.data() + off, buf, size);
    n->changed();
    return static_cast<int>(size);
}

int copies_truncate(const char *path, off_t size) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    // Growing the file fills the new part with zero bytes.
    n->data.resize(static_cast<size_t>(size));
    n->changed();
    return 0;
}

int copies_rename(const char *from, const char *to, unsigned int flags) {
    node *n = find(from);
    if (n == nullptr)
        return -ENOENT;
    if (node *target = find(to)) {
        if (flags & RENAME_NOREPLACE)
            return -EEXIST;
        if (target->dir)
            return -EISDIR;
    }
    // Copied first, because the erase destroys the node n points to. The copy keeps its inode
    // number under the new name, and a file already there is replaced along with its data.
    node moved = *n;
    moved.changed(); // as ext4 and ubifs do
    tree().erase(from);
    tree()[to] = moved;
    return 0;
}

int copies_unlink(const char *path) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    if (n->dir)
        return -EISDIR;
    // Answered before the pause, so a refused removal creates no mark.
    if (copies.fail_unlink)
        return -EROFS;
    pause_at(copies.unlink_mark, copies.unlink_delay_ms);
    // Asked after the wait, so a power cut during it leaves the entry in the tree. With no powered
    // function set, the removal goes ahead.
    if (copies.powered != nullptr && !copies.powered())
        return -EIO; // never reached storage
    tree().erase(path);
    return 0;
}

int copies_rmdir(const char *path) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    if (has_children(path))
        return -ENOTEMPTY;
    tree().erase(path);
    return 0;
}

int copies_fsync() {
    return copies.fail_fsync ? -EIO : 0;
}

int copies_fsyncdir() {
    static unsigned calls = 0;
    // Counts calls for all directories together, including those answered with an error. With
    // fail_fsyncdir_from at 3, calls 1 and 2 succeed and the third and later ones fail.
    ++calls;
    if (copies.fsyncdir_einval)
        return -EINVAL;
    bool fails = copies.fail_fsyncdir ||
                 (copies.fail_fsyncdir_from != 0 && calls >= copies.fail_fsyncdir_from);
    return fails ? -EIO : 0;
}

int copies_chmod(const char *path, mode_t mode) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    n->mode = mode & 07777;
    n->changed();
    return 0;
}

int copies_chown(const char *path, uid_t uid, gid_t gid) {
    node *n = find(path);
    if (n == nullptr)
        return -ENOENT;
    // An id of -1 means leave that one as it is, as in chown(2).
    if (uid != static_cast<uid_t>(-1))
        n->uid = uid;
    if (gid != static_cast<gid_t>(-1))
        n->gid = gid;
    n->changed();
    return 0;
}
