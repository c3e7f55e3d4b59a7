/*
 * The system calls by which a copy file reaches a board's copy directory, as the tools people
 * carry files with make them, and a power cut at one system call of another program:
 *     carry tar FROM TO     tar -x, cp -a, cp -p: TO made anew (O_EXCL), FROM's bytes written,
 *                           its times set (futimens), its owner and mode
 *     carry rsync FROM TO   the same under a temporary name beside TO (mkstemp), its times,
 *                           mode and owner set by name, then renamed to TO
 *     carry mv FROM TO      a rename; across file systems (EXDEV), tar's calls, then FROM
 *                           unlinked
 *     carry cp FROM TO      cp onto a file that exists: TO opened with O_TRUNC and written,
 *                           so that it keeps its inode
 *     carry link FROM TO    a hard link
 *     carry same FROM TO    prints "same bytes" or "other bytes"
 *     carry cut-after-rename PROGRAM ARG...
 *                           runs PROGRAM under ptrace and powers the machine off (no sync:
 *                           a cut) as its first rename returns; it prints "no rename" and
 *                           exits 1 if PROGRAM ends without one
 * A TO that is a directory stands for the entry of FROM's name in it, as for cp. A path not
 * starting with "/" is in the board's copy directory, /overlay/boardmac, made (mode 0700) if
 * need be as tar would make it. A way that puts a file there prints the inode number it got
 * ("inode N"), which tells whether it is the number of the copy the tool saved. On a failure:
 * "carry: WHAT: REASON" and exit status 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/ptrace.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define COPY_DIR "/overlay/boardmac"
#define MAX_COPY (128 * 1024) /* more than any copy: an erase block and its record */

static unsigned char from_bytes[MAX_COPY], to_bytes[MAX_COPY];

/* The kernel has no 32-bit time system calls (allnoconfig), which uClibc's futimens and
 * utimensat use: the times are set by utimensat_time64. */
struct time64 {
    long long sec, nsec;
};

static int set_times(int dirfd, const char *path, const struct stat *was, int flags) {
    struct time64 times[2] = {{was->st_atim.tv_sec, was->st_atim.tv_nsec},
                              {was->st_mtim.tv_sec, was->st_mtim.tv_nsec}};
    return (int)syscall(__NR_utimensat_time64, dirfd, path, times, flags);
}

static int fail(const char *what) {
    printf("carry: %s: %s\n", what, strerror(errno));
    return 1;
}

/* Reads all of `path` into `buf`; returns its length, or -1. */
static long read_file(const char *path, unsigned char *buf) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long len = 0;
    ssize_t n;
    while (len < MAX_COPY && (n = read(fd, buf + len, (size_t)(MAX_COPY - len))) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return -1;
        }
        len += n;
    }
    close(fd);
    return len;
}

static int write_all(int fd, const unsigned char *buf, long len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, (size_t)len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= n;
    }
    return 0;
}

/* `to` made a path: FROM's name in it where it is a directory. */
static void resolve(const char *from, const char *to, char *out, size_t len) {
    struct stat st;
    const char *base = strrchr(from, '/');
    base = base ? base + 1 : from;
    if (stat(to, &st) == 0 && S_ISDIR(st.st_mode))
        snprintf(out, len, "%s/%s", to, base);
    else
        snprintf(out, len, "%s", to);
}

/* Prints the inode number of `path` if it is in the copy directory (a relative path). */
static int print_inode(const char *path) {
    struct stat st;
    if (path[0] == '/')
        return 0;
    if (stat(path, &st) != 0)
        return fail(path);
    printf("inode %lu\n", (unsigned long)st.st_ino);
    return 0;
}

/* tar's calls, from the open to the close: a new file, FROM's bytes, times, owner, mode. */
static int extract(const char *from, const struct stat *was, const char *to) {
    long len = read_file(from, from_bytes);
    if (len < 0)
        return fail(from);
    int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                  was->st_mode & 07777);
    if (fd < 0)
        return fail(to);
    if (write_all(fd, from_bytes, len) != 0 || set_times(fd, NULL, was, 0) != 0 ||
        fchown(fd, was->st_uid, was->st_gid) != 0 || fchmod(fd, was->st_mode & 07777) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return fail(to);
    }
    if (close(fd) != 0)
        return fail(to);
    return 0;
}

/* rsync's: a temporary file beside `to`, written, its times, mode and owner set by name, then
 * renamed over `to`. */
static int rsync_like(const char *from, const struct stat *was, const char *to) {
    char temp[320]; /* room for `to` (256 bytes at most) and the affixes */
    const char *slash = strrchr(to, '/');
    if (slash)
        snprintf(temp, sizeof(temp), "%.*s/.%s.XXXXXX", (int)(slash - to), to, slash + 1);
    else
        snprintf(temp, sizeof(temp), ".%s.XXXXXX", to);
    long len = read_file(from, from_bytes);
    if (len < 0)
        return fail(from);
    int fd = mkstemp(temp);
    if (fd < 0)
        return fail(temp);
    if (write_all(fd, from_bytes, len) != 0) {
        close(fd);
        return fail(temp);
    }
    if (close(fd) != 0)
        return fail(temp);
    if (set_times(AT_FDCWD, temp, was, AT_SYMLINK_NOFOLLOW) != 0 ||
        fchmodat(AT_FDCWD, temp, was->st_mode & 07777, 0) != 0 ||
        lchown(temp, was->st_uid, was->st_gid) != 0 || rename(temp, to) != 0)
        return fail(temp);
    return 0;
}

/* cp onto a file that exists: truncated and written, the inode kept. */
static int overwrite(const char *from, const char *to) {
    long len = read_file(from, from_bytes);
    if (len < 0)
        return fail(from);
    int fd = open(to, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return fail(to);
    if (write_all(fd, from_bytes, len) != 0) {
        close(fd);
        return fail(to);
    }
    if (close(fd) != 0)
        return fail(to);
    return 0;
}

static int same(const char *from, const char *to) {
    long a = read_file(from, from_bytes);
    if (a < 0)
        return fail(from);
    long b = read_file(to, to_bytes);
    if (b < 0)
        return fail(to);
    printf("%s bytes\n", a == b && memcmp(from_bytes, to_bytes, (size_t)a) == 0 ? "same" : "other");
    return 0;
}

static int is_rename(long nr) {
    return nr == __NR_rename || nr == __NR_renameat || nr == __NR_renameat2;
}

/* Runs argv[0] under ptrace and powers the machine off as its first rename returns: the
 * program never runs again, and nothing is synced. */
static int cut_after_rename(char **argv) {
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork");
    if (pid == 0) {
        syscall(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return fail(argv[0]); /* stopped at its exec */
    syscall(__NR_ptrace, PTRACE_SETOPTIONS, pid, 0,
            (long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int in_rename = 0;
    long sig = 0;
    for (;;) {
        if (syscall(__NR_ptrace, PTRACE_SYSCALL, pid, 0, sig) != 0)
            return fail("ptrace");
        if (waitpid(pid, &status, 0) != pid)
            return fail("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        sig = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            sig = WSTOPSIG(status); /* a signal of its own: passed on */
            continue;
        }
        struct ptrace_syscall_info info;
        if (syscall(__NR_ptrace, PTRACE_GET_SYSCALL_INFO, pid, (long)sizeof(info), &info) <= 0)
            return fail("PTRACE_GET_SYSCALL_INFO");
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            in_rename = is_rename((long)info.entry.nr);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_rename) {
            if (!info.exit.is_error)
                reboot(RB_POWER_OFF);
            in_rename = 0;
        }
    }
    printf("no rename\n");
    return 1;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "cut-after-rename") == 0)
        return cut_after_rename(argv + 2);
    if (argc != 4) {
        fprintf(stderr, "usage: carry tar|rsync|mv|cp|link|same FROM TO\n"
                        "       carry cut-after-rename PROGRAM ARG...\n");
        return 2;
    }
    const char *way = argv[1], *from = argv[2];
    struct stat dir;
    if (stat(COPY_DIR, &dir) != 0 && mkdir(COPY_DIR, 0700) != 0)
        return fail(COPY_DIR);
    if (chdir(COPY_DIR) != 0)
        return fail(COPY_DIR);
    char to[256];
    resolve(from, argv[3], to, sizeof(to));
    if (strcmp(way, "same") == 0)
        return same(from, to);
    if (strcmp(way, "link") == 0)
        return link(from, to) != 0 ? fail(to) : print_inode(to);
    struct stat was;
    if (stat(from, &was) != 0)
        return fail(from);
    int err;
    if (strcmp(way, "tar") == 0)
        err = extract(from, &was, to);
    else if (strcmp(way, "rsync") == 0)
        err = rsync_like(from, &was, to);
    else if (strcmp(way, "cp") == 0)
        err = overwrite(from, to);
    else if (strcmp(way, "mv") == 0) {
        if (rename(from, to) == 0)
            err = 0;
        else if (errno != EXDEV)
            err = fail(to);
        else if ((err = extract(from, &was, to)) == 0 && unlink(from) != 0)
            err = fail(from);
    } else {
        fprintf(stderr, "carry: no way %s\n", way);
        return 2;
    }
    return err != 0 ? err : print_inode(to);
}
