/*
 * The first process of the system-test boot. It mounts devtmpfs and proc, and the board's
 * persistent file system (jffs2 on the flash's partition mtd3) at /overlay, where the board
 * build of the tool keeps its copies of erase blocks. Then it runs the steps given after "--" on
 * the kernel command line, sends each step's standard output and exit status raw over the second
 * serial port, and powers the machine off. When /overlay cannot be mounted, the port carries
 * "@@error" and the reason instead, and no step runs: the copies would be on the RAM root.
 *
 * Words jffs2=N:DIR or jffs2=N:DIR:ro before the steps mount the jffs2 on mtdN at DIR (made
 * if need be), read-write or read-only, once /overlay is mounted, and ramfs=DIR or tmpfs=DIR
 * a file system in RAM; one naming /overlay puts that file system there in place of mtd3's.
 * A file system that cannot be mounted is an "@@error" as /overlay's is.
 *
 * Steps are separated by the word ";". A step is the tool's arguments, optionally led by
 * mtd=N (make /dev/mtd5 the character device of partition N first) or chr=MAJOR:MINOR
 * (make it that character device), or prog=NAME with the arguments of /bin/NAME, a program
 * of the tests' own instead of the tool; two steps joined by the word "&" run at the same
 * time. For every step the port carries
 *     @@step K status S length L\n  followed by the L bytes of its output,
 * where S is the exit status, or 128 plus the signal that ended the tool. The last line
 * is @@done.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define TOOL "/bin/boardmac"
#define MAX_ARGS 32
#define MAX_OUT 65536

struct run {
    char program[64];
    char *argv[MAX_ARGS + 2];
    pid_t pid;
    int out_fd;
    char out[MAX_OUT];
    size_t out_len;
    int status;
};

static int report_fd = -1;

static void say(const char *what) {
    /* The console is for people; the report port carries only the steps. */
    fprintf(stderr, "init: %s\n", what);
}

static void write_all(int fd, const void *buf, size_t len) {
    const char *p = buf;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= (size_t)n;
    }
}

static void open_report_port(void) {
    struct termios raw;
    report_fd = open("/dev/ttyS1", O_WRONLY | O_NOCTTY);
    if (report_fd < 0) {
        say("cannot open /dev/ttyS1");
        return;
    }
    /* Raw: no line feed becomes a carriage return and line feed. */
    if (tcgetattr(report_fd, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(report_fd, TCSANOW, &raw);
    }
}

static void power_off(void) {
    if (report_fd >= 0)
        tcdrain(report_fd);
    sync();
    reboot(RB_POWER_OFF);
}

/* Mounts the file system of `type` on `source` (for jffs2 "mtdN") at `dir`, or ends the boot
 * with an error. */
static void mount_fs(const char *type, const char *source, const char *dir, unsigned long flags) {
    char line[160];
    mkdir(dir, 0755);
    if (mount(source, dir, type, flags, NULL) == 0)
        return;
    int n = snprintf(line, sizeof(line), "@@error cannot mount %s on %s at %s: %s\n", type, source,
                     dir, strerror(errno));
    write_all(report_fd, line, (size_t)n);
    say(line);
    power_off();
}

/* The words jffs2=N:DIR[:ro], ramfs=DIR and tmpfs=DIR from argv[*i] on: /overlay first
 * (mtd3's jffs2 unless one names it), then the others in their order. */
static void mount_data(int argc, char **argv, int *i) {
    struct {
        const char *type, *dir;
        char source[16];
        unsigned long flags;
    } fs[MAX_ARGS] = {{"jffs2", "/overlay", "mtd3", 0}};
    int count = 1;
    for (; *i < argc && count < MAX_ARGS; ++*i) {
        char *word = argv[*i];
        char *dir = strchr(word, '=');
        if (dir == NULL)
            break;
        *dir++ = '\0';
        if (strcmp(word, "jffs2") == 0) {
            char *number = dir;
            if ((dir = strchr(number, ':')) == NULL) {
                number[-1] = '=';
                break;
            }
            *dir++ = '\0';
            char *mode = strchr(dir, ':');
            fs[count].flags = 0;
            if (mode != NULL) {
                *mode++ = '\0';
                fs[count].flags = strcmp(mode, "ro") == 0 ? MS_RDONLY : 0;
            }
            snprintf(fs[count].source, sizeof(fs[count].source), "mtd%.8s", number);
        } else if (strcmp(word, "ramfs") == 0 || strcmp(word, "tmpfs") == 0) {
            snprintf(fs[count].source, sizeof(fs[count].source), "%s", word);
            fs[count].flags = 0;
        } else {
            dir[-1] = '='; /* a step's word, such as mtd=N */
            break;
        }
        fs[count].type = word;
        fs[count].dir = dir;
        if (strcmp(dir, "/overlay") == 0)
            fs[0] = fs[count];
        else
            ++count;
    }
    for (int k = 0; k < count; ++k)
        mount_fs(fs[k].type, fs[k].source, fs[k].dir, fs[k].flags);
}

static void make_mtd5(unsigned major, unsigned minor) {
    unlink("/dev/mtd5");
    if (mknod("/dev/mtd5", S_IFCHR | 0600, makedev(major, minor)) != 0)
        say("cannot make /dev/mtd5");
}

static void start(struct run *r) {
    int fds[2];
    if (pipe(fds) != 0) {
        r->pid = -1;
        return;
    }
    r->pid = fork();
    if (r->pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(r->program, r->argv);
        _exit(127);
    }
    close(fds[1]);
    r->out_fd = fds[0];
    r->out_len = 0;
}

static void finish(struct run *r) {
    int wstatus = 0;
    ssize_t n;
    if (r->pid < 0) {
        r->status = 126;
        return;
    }
    while ((n = read(r->out_fd, r->out + r->out_len, MAX_OUT - r->out_len)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (r->out_len += (size_t)n) == MAX_OUT)
            break;
    }
    close(r->out_fd);
    while (waitpid(r->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

static void report(int step, const struct run *r) {
    char head[96];
    int n = snprintf(head, sizeof(head), "@@step %d status %d length %zu\n", step, r->status,
                     r->out_len);
    write_all(report_fd, head, (size_t)n);
    write_all(report_fd, r->out, r->out_len);
}

static struct run runs[2];

int main(int argc, char **argv) {
    int step = 0;
    int i = 1;

    mkdir("/dev", 0755);
    mkdir("/proc", 0555);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    mount("proc", "/proc", "proc", 0, NULL);
    open_report_port();
    mount_data(argc, argv, &i);

    while (i < argc) {
        /* One group: a step, or two steps joined by "&". */
        int count = 0;
        while (i < argc && count < 2) {
            struct run *r = &runs[count++];
            int n = 0;
            snprintf(r->program, sizeof(r->program), "%s", TOOL);
            /* The words that lead the step, in any order. */
            for (unsigned major, minor; i < argc; ++i) {
                if (strncmp(argv[i], "prog=", 5) == 0)
                    snprintf(r->program, sizeof(r->program), "/bin/%s", argv[i] + 5);
                else if (strncmp(argv[i], "mtd=", 4) == 0)
                    make_mtd5(90, 2 * (unsigned)atoi(argv[i] + 4)); /* mtdN: 90, 2N */
                else if (sscanf(argv[i], "chr=%u:%u", &major, &minor) == 2)
                    make_mtd5(major, minor);
                else
                    break;
            }
            r->argv[n++] = r->program;
            while (i < argc && strcmp(argv[i], ";") != 0 && strcmp(argv[i], "&") != 0 &&
                   n <= MAX_ARGS)
                r->argv[n++] = argv[i++];
            r->argv[n] = NULL;
            if (i < argc && strcmp(argv[i++], "&") == 0)
                continue;
            break;
        }
        for (int k = 0; k < count; ++k)
            start(&runs[k]);
        for (int k = 0; k < count; ++k)
            finish(&runs[k]);
        for (int k = 0; k < count; ++k)
            report(++step, &runs[k]);
    }
    write_all(report_fd, "@@done\n", 7);
    power_off();
    return 0;
}
