"""Booting a board: a MIPS32 big-endian Malta kernel under qemu-system-mips on a 4Kc (a
MIPS32 release 1 core), flash images, and an initramfs holding the tool and the project's
init, which mounts the board's persistent file system (jffs2 on partition 3), runs the steps
written on the kernel command line and reports each over the second serial port.

Two flash stacks carry the tool's partition (a Flash each): Malta's parallel CFI NOR chip
behind the kernel's CFI driver, or a 16 MiB serial NOR chip on an SPI controller behind the
kernel's spi-nor framework (qemu-spi-nor.patch, kernel-malta-spi-nor.patch), the flash of the
board family. The CFI chip always carries partitions 0 to 3, jffs2 among them; the SPI chip's
six partitions follow as 4 to 9, the calibration partition "art" (its top 64 KiB) last."""

import functools
import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

FLASH_SIZE = 4 * 1024 * 1024
SPI_FLASH_SIZE = 16 * 1024 * 1024
# After the SPI chip's array, its image holds a sector with the status register's bits that
# the chip keeps without power (SRWD, BP3, TB, BP2-0), as qemu-spi-nor.patch reads and
# stores them: a board boots with the protection its last boot left.
SPI_STATUS_SECTOR = 512
# Flash events carry an offset in their chip; the SPI chip's are moved up by this, so that
# one offset names one place on either chip.
SPI_BASE = 1 << 32
# The partitions of the kernel's built-in command line (kernel.config): 1 is "User FS",
# where the tests put the board data on the CFI board, 2 is read-only, 3 holds the jffs2
# file system. Then the SPI chip's, from Malta's device tree (kernel-malta-spi-nor.patch):
# 4 "u-boot" (read-only), 5 "u-boot-env", 6 "firmware", 7 "rootfs_data", 8 "config" and
# 9 "art", where the tests put the board data on the SPI board.
PARTITION_AT = {0: 0x000000, 1: 0x100000, 2: 0x3E0000, 3: 0x200000,
                4: SPI_BASE, 5: SPI_BASE + 0x40000, 6: SPI_BASE + 0x50000,
                7: SPI_BASE + 0xC50000, 8: SPI_BASE + 0xFE0000, 9: SPI_BASE + 0xFF0000}
PARTITION_SIZE = {0: 0x100000, 1: 0x100000, 2: 0x20000, 3: 0x1E0000,
                  4: 0x40000, 5: 0x10000, 6: 0xC00000, 7: 0x390000, 8: 0x10000, 9: 0x10000}
# The erase block of the CFI chip, and the size of the board data the cases put in the
# tool's partition (its first 64 KiB: the whole of "art").
ERASE_SIZE = 0x10000
# The CFI chip's write buffer: one program operation programs at most this much.
WRITE_BUFFER = 2048
# The SPI chip's page: one page program programs at most this much.
SPI_PAGE = 256
# Both chips erase in this many traced steps (qemu-pflash-nor.patch, qemu-spi-nor.patch):
# 4 that pre-program the block to 0x00, 8 pulses, 4 of verify.
ERASE_STEPS = 16
# Where the tool keeps its copies of erase blocks on the board.
COPY_DIR = "/overlay/boardmac"
CPU = "4Kc"


class Flash:
    """The chip and partition that the tool's /dev/mtd5 is on: `part` is the SPI chip's part
    name (None: the CFI chip), `mtd` the partition's number, `read_only` that of a read-only
    partition on the same chip, `erase_size` and `program_size` what one erase and one
    program operation of that chip cover."""

    def __init__(self, name, part, mtd, read_only, erase_size, program_size):
        self.name, self.part, self.mtd, self.read_only = name, part, mtd, read_only
        self.erase_size, self.program_size = erase_size, program_size
        # Where the partition is in its chip's image.
        self.at = PARTITION_AT[mtd] - (SPI_BASE if part else 0)


CFI = Flash("CFI NOR", None, 1, 2, ERASE_SIZE, WRITE_BUFFER)
# The board family's chip with 4 KiB sectors (the spi-nor framework erases those when the
# chip has them), and a 16 MiB part with 64 KiB sectors only and no protection.
SPI_4K = Flash("SPI NOR n25q128a13 4 KiB", "n25q128a13", 9, 4, 0x1000, SPI_PAGE)
SPI_64K = Flash("SPI NOR mx25l12855e 64 KiB", "mx25l12855e", 9, 4, 0x10000, SPI_PAGE)
FLASHES = (CFI, SPI_4K, SPI_64K)


def partition_of(offset):
    for number, at in PARTITION_AT.items():
        if at <= offset < at + PARTITION_SIZE[number]:
            return number
    return None


@functools.lru_cache(maxsize=None)
def calibration_like(size, offset=0):
    """Bytes that no shifted or misplaced write can leave unchanged, as on the host. Kept
    once made: a chip's worth takes seconds, and every boot's images start from one."""
    return bytes(((i * 37 + (i >> 8) * 11 + 5) & 0xFF) for i in range(offset, offset + size))


def patched(data, changes):
    """`data` with each (offset, bytes) of `changes` put in."""
    data = bytearray(data)
    for at, new in changes:
        data[at:at + len(new)] = new
    return bytes(data)


def provisioned():
    """A provisioned board's first erase block, as in the host tests: calibration-like
    bytes, eth0 ...:10, eth1 ...:11, wifi0 ...:20 flags 0x02, wifi1 ...:21 flags 0x01."""
    return patched(calibration_like(ERASE_SIZE), [
        (0x0000, bytes([2, 0, 0, 0, 0, 0x10])), (0x0006, bytes([2, 0, 0, 0, 0, 0x11])),
        (0x1002, bytes([2, 0, 0, 0, 0, 0x20])), (0x1021, bytes([0x02])),
        (0x5002, bytes([2, 0, 0, 0, 0, 0x21])), (0x5021, bytes([0x01]))])


def realistic():
    """A board as it mostly is: erased but for the wired addresses and each radio's block
    of calibration data, as in the host tests."""
    block = bytearray(b"\xff" * ERASE_SIZE)
    full = provisioned()
    for at, n in ((0, 12), (0x1000, 0xE00), (0x5000, 0xE00)):
        block[at:at + n] = full[at:at + n]
    return bytes(block)


def run_quiet(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(" ".join(command) + " failed:\n" + done.stdout[-3000:])
    return done.stdout


def last_line(command):
    """Runs one of the cached builders; its progress goes to our stderr."""
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(" ".join(command) + " failed")
    return done.stdout.strip().splitlines()[-1]


class Board:
    """The kernel, the emulator and the initramfs for one board binary."""

    def __init__(self, binary, qemu=None, sysroot=None):
        self.work = tempfile.mkdtemp(prefix="boardmac-system-")
        kernel_dir = last_line([os.path.join(HERE, "build-kernel")])
        self.vmlinux = os.path.join(kernel_dir, "vmlinux")
        self.qemu = qemu or last_line([os.path.join(HERE, "build-qemu")])
        self.initramfs = os.path.join(self.work, "initramfs.cpio")
        self.jffs2 = self.make_jffs2()
        calibration_like(SPI_FLASH_SIZE)  # made once, before the boots' threads share it
        init = os.path.join(self.work, "init")
        # On the board's C library, as release 1 code: the 4Kc cannot run glibc's.
        run_quiet([os.path.join(ROOT, "cmake", "uclibc", "mips-uclibc-gcc"), "-static", "-Os",
                   "-Wall", "-Wextra", "-Werror", "-o", init, os.path.join(HERE, "init.c")])
        # The partition's protection, as the tests see it (prog=mtdlock).
        mtdlock = os.path.join(self.work, "mtdlock")
        run_quiet([os.path.join(ROOT, "cmake", "uclibc", "mips-uclibc-gcc"), "-static", "-Os",
                   "-Wall", "-Wextra", "-Werror", "-o", mtdlock, os.path.join(HERE, "mtdlock.c")])
        # The ways a copy file is carried into the copy directory, and a cut at a system call
        # (prog=carry).
        carry = os.path.join(self.work, "carry")
        run_quiet([os.path.join(ROOT, "cmake", "uclibc", "mips-uclibc-gcc"), "-static", "-Os",
                   "-Wall", "-Wextra", "-Werror", "-o", carry, os.path.join(HERE, "carry.c")])
        # The negative control: hard-float, one FPU instruction (prog=hardfloat).
        hardfloat = os.path.join(self.work, "hardfloat")
        run_quiet(["mips-linux-gnu-gcc", "-march=mips32", "-EB", "-mabi=32", "-mhard-float",
                   "-fno-pic", "-mno-abicalls", "-static", "-nostdlib", "-o", hardfloat,
                   os.path.join(HERE, "hardfloat.c")])
        entries = [
            "dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1", "dir /proc 0555 0 0",
            "dir /tmp 1777 0 0", "dir /bin 0755 0 0", "dir /lib 0755 0 0",
            "file /init %s 0755 0 0" % init,
            "file /bin/boardmac %s 0755 0 0" % os.path.abspath(binary),
            "file /bin/hardfloat %s 0755 0 0" % hardfloat,
            "file /bin/mtdlock %s 0755 0 0" % mtdlock,
            "file /bin/carry %s 0755 0 0" % carry,
        ]
        for name, path in self.libraries(binary, sysroot):
            entries.append("file /lib/%s %s 0755 0 0" % (name, path))
        listing = os.path.join(self.work, "initramfs.list")
        with open(listing, "w") as f:
            f.write("\n".join(entries) + "\n")
        with open(self.initramfs, "wb") as out:
            subprocess.run([os.path.join(kernel_dir, "gen_init_cpio"), listing], stdout=out,
                           check=True)

    def make_jffs2(self):
        """An empty jffs2 file system for partition 3, with clean markers in every erase
        block, so that jffs2 erases nothing of its own while a case runs."""
        if not shutil.which("mkfs.jffs2"):
            raise RuntimeError("mkfs.jffs2 is missing: apt-get install mtd-utils")
        root = os.path.join(self.work, "jffs2-root")
        os.mkdir(root)
        image = os.path.join(self.work, "data.jffs2")
        run_quiet(["mkfs.jffs2", "-b", "-e", "0x%x" % ERASE_SIZE,
                   "--pad=0x%x" % PARTITION_SIZE[3], "-r", root, "-o", image])
        with open(image, "rb") as f:
            data = f.read()
        if len(data) != PARTITION_SIZE[3]:
            raise RuntimeError("mkfs.jffs2 made %d bytes, not %d" % (len(data), PARTITION_SIZE[3]))
        return data

    @staticmethod
    def libraries(binary, sysroot):
        """The loader and libraries a dynamic binary needs, from the sysroot."""
        headers = run_quiet(["mips-linux-gnu-readelf", "-ld", binary])
        loader = re.search(r"Requesting program interpreter: ([^\]]+)\]", headers)
        if not loader:
            return []
        libc = "musl" if "ld-musl" in loader.group(1) else "uclibc"
        sysroot = sysroot or os.path.join(ROOT, "build", libc + "-sysroot")
        names = [os.path.basename(loader.group(1))]
        names += re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", headers)
        found = []
        for name in names:
            paths = [os.path.join(sysroot, d, name) for d in ("lib", "usr/lib")]
            path = next((p for p in paths if os.path.exists(p)), None)
            if not path:
                raise RuntimeError("%s needs %s, which %s does not have" %
                                   (binary, name, sysroot))
            found.append((name, os.path.realpath(path)))
        return found

    def boot(self, flash, groups, tag, on_trace=None, chip=CFI, hold=False, wp_low=False,
             mounts=(), clock=None, finishes=True):
        """Boots once with `flash` (the path of the CFI chip's image; the SPI chip's is
        spi_image(flash); both changed in place) with `chip` carrying the tool's partition,
        and runs `groups` in turn: each
        is a list of one step, or of two steps run at the same time; a step is the tool's
        arguments, optionally led by "mtd=N" (the first defaults to chip.mtd) or by
        "chr=MAJOR:MINOR" (/dev/mtd5 is that character device), or "prog=NAME" and the
        arguments of the tests' program /bin/NAME (hardfloat, mtdlock, carry).
        Returns (the reports [(status, stdout bytes)] in step order, the flash trace lines).
        With `on_trace`, each trace line is handed to it as it happens; if it returns True,
        the power is cut there (the emulator is killed) and no reports are returned. With
        `hold`, each erase step and program operation waits, once traced, until its line is
        handed over (qemu-flash-hold.patch), so that a cut falls exactly at its line. With
        `wp_low`, the SPI chip's write-protect pin is held low. `mounts` are init's words
        jffs2=N:DIR[:ro], which mount more jffs2 file systems (or another partition at
        /overlay) before the steps run. `clock` is the time the board's clock starts at
        (qemu's -rtc base; None: the host's). With `finishes` False, a step is to power the
        machine off (prog=carry cut-after-rename), and the reports are those of the steps
        before it."""
        words = list(mounts)
        for g, group in enumerate(groups):
            for s, step in enumerate(group):
                if g or s:
                    words.append("&" if s else ";")
                if len(words) == len(mounts) and not step[0].startswith(("mtd=", "chr=")):
                    words.append("mtd=%d" % chip.mtd)
                words += step
        report = os.path.join(self.work, tag + ".report")
        console = os.path.join(self.work, tag + ".console")
        for path in (report, console):
            if os.path.exists(path):
                os.remove(path)
        # panic=-1 with -no-reboot: a kernel that panics ends qemu at once.
        append = "console=ttyS0 rdinit=/init quiet panic=-1 -- " + " ".join(words)
        # qemu's Malta hands the kernel one 256-byte entry, the initrd's place (a 64-bit
        # address) and size first: a longer line would lose its last steps without a word.
        given = "rd_start=0x%016x rd_size=%d %s" % (0, os.path.getsize(self.initramfs), append)
        if len(given) > MALTA_COMMAND_LINE:
            raise RuntimeError("the kernel command line is %d bytes, more than Malta's %d: %s" %
                               (len(given), MALTA_COMMAND_LINE, append))
        command = [
            self.qemu, "-M", "malta", "-cpu", CPU, "-m", "64", "-kernel", self.vmlinux,
            "-initrd", self.initramfs,
            "-append", append,
            "-drive", "if=pflash,format=raw,file=" + flash,
            "-trace", "m25p80_erase_step", "-trace", "m25p80_program_step",
            "-display", "none", "-vga", "none", "-nic", "none", "-monitor", "none",
            "-serial", "file:" + console, "-serial", "file:" + report, "-no-reboot",
            "-trace", "pflash_write*", "-trace", "pflash_data_write*",
            "-trace", "pflash_erase_step",
        ]
        if clock:
            command += ["-rtc", "base=" + clock]
        if chip.part:
            command[command.index("malta")] = "malta,spi-flash=" + chip.part
            command += ["-drive", "if=mtd,format=raw,file=" + spi_image(flash)]
            if wp_low:
                command += ["-global", "m25p80-generic.wp-pin-low=on"]
        cut = False
        lines = []
        env, passed, hold_write = None, (), None
        if hold:
            hold_read, hold_write = os.pipe()
            env, passed = dict(os.environ, QEMU_FLASH_HOLD_FD=str(hold_read)), (hold_read,)
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, pass_fds=passed, env=env)
        if hold:
            os.close(hold_read)
        try:
            for line in proc.stderr:
                lines.append(line)
                if on_trace and not cut and on_trace(line):
                    proc.kill()
                    cut = True
                if hold and not cut and line.startswith(HELD):
                    os.write(hold_write, b".")
            proc.wait(timeout=BOOT_TIMEOUT)
        finally:
            if hold:
                os.close(hold_write)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        reports = [] if cut else parse_report(report, console, finishes)
        return reports, lines


BOOT_TIMEOUT = 120  # seconds; a boot that hangs (a kernel panic spins qemu) fails
# The longest kernel command line qemu's Malta passes on whole (its entry and the NUL).
MALTA_COMMAND_LINE = 255
# The trace lines after which qemu waits for the hold pipe.
HELD = ("pflash_erase_step ", "pflash_write_block_flush ", "pflash_data_write ",
        "m25p80_erase_step ", "m25p80_program_step ")


def parse_report(path, console, finishes=True):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        data = b""
    reports = []
    pos = 0
    while True:
        m = re.compile(rb"@@step (\d+) status (\d+) length (\d+)\n").match(data, pos)
        if not m:
            break
        start = m.end()
        length = int(m.group(3))
        reports.append((int(m.group(2)), data[start:start + length]))
        pos = start + length
    if data[pos:].startswith(b"@@error"):
        raise RuntimeError(data[pos:].decode(errors="replace").strip())
    if data[pos:].startswith(b"@@done") != finishes:
        if not finishes:
            raise RuntimeError("the boot finished its steps: none powered the machine off")
        tail = ""
        if os.path.exists(console):
            with open(console, "rb") as f:
                tail = f.read()[-1500:].decode(errors="replace")
        raise RuntimeError("the boot did not finish its steps; console:\n" + tail)
    return reports


class FlashEvents:
    """Reads qemu's flash trace line by line: block erases, the steps of an erase, and
    program operations, each with its offset (the SPI chip's moved up by SPI_BASE).
    On the CFI chip a program is a write-buffer flush, which carries no offset (it is that
    of the buffer's last word written), or a single-word program; both are traced before
    they are stored. On the SPI chip an erase is seen at its first step and a page program
    at its first half, each traced once stored."""

    ERASE = re.compile(r"block erase offset:0x([0-9a-f]+)")
    STEP = re.compile(r"erase step offset:0x([0-9a-f]+) done:0x([0-9a-f]+) of 0x([0-9a-f]+)")
    PROGRAM = re.compile(r"program step offset:0x([0-9a-f]+) done:0x([0-9a-f]+) of "
                         r"0x([0-9a-f]+)")
    WORD = re.compile(r"data offset:0x([0-9a-f]+)")

    def __init__(self):
        self.buffer_at = None

    def events(self, line):
        """The events a line is, as (kind, offset, bytes done) tuples: kind "erase", "step"
        or "program"; none for any other line."""
        if line.startswith("pflash_write_block_erase "):
            m = self.ERASE.search(line)
            return [("erase", int(m.group(1), 16), None)] if m else []
        if line.startswith("pflash_erase_step "):
            m = self.STEP.search(line)
            return [("step", int(m.group(1), 16), int(m.group(2), 16))] if m else []
        if line.startswith("pflash_data_write_block "):
            m = self.WORD.search(line)
            self.buffer_at = int(m.group(1), 16) if m else None
            return []
        if "block write flush" in line:
            return [("program", self.buffer_at, None)]
        if line.startswith("pflash_data_write "):
            m = self.WORD.search(line)
            return [("program", int(m.group(1), 16), None)] if m else []
        if line.startswith("m25p80_erase_step "):
            m = self.STEP.search(line)
            if not m:
                return []
            at, done, of = (int(g, 16) for g in m.groups())
            step = ("step", SPI_BASE + at, done)
            first = done * ERASE_STEPS == of
            return [("erase", SPI_BASE + at, None), step] if first else [step]
        if line.startswith("m25p80_program_step "):
            m = self.PROGRAM.search(line)
            if m and int(m.group(2), 16) < int(m.group(3), 16):
                return [("program", SPI_BASE + int(m.group(1), 16), None)]
        return []


class Recorder:
    """Hands each trace line of a boot to FlashEvents and keeps the events. With
    `cut_when`, a function of the events so far, it answers True (cut the power here) the
    first time that function does."""

    def __init__(self, cut_when=None):
        self.events, self.parser, self.cut_when = [], FlashEvents(), cut_when
        self.fired = False

    def __call__(self, line):
        for e in self.parser.events(line):
            self.events.append(e)
            if self.cut_when and not self.fired and self.cut_when(self.events):
                self.fired = True
        return self.fired


def in_partition(events, partition):
    return [e for e in events if e[1] is not None and partition_of(e[1]) == partition]


def after_first_erase(events, partition=1):
    """The events of `partition` from its first erase on (none when it was not erased)."""
    mine = in_partition(events, partition)
    for i, e in enumerate(mine):
        if e[0] == "erase":
            return mine[i:]
    return []


def erase_steps(events, partition=1):
    return sum(1 for e in after_first_erase(events, partition) if e[0] == "step")


def write_back_programs(events, partition=1):
    return sum(1 for e in after_first_erase(events, partition) if e[0] == "program")


def count_events(lines, partition=1):
    """Erases and program operations in a boot's flash trace, in one partition only: jffs2
    on partition 3 makes its own."""
    events = FlashEvents()
    erases = programs = 0
    for line in lines:
        for e in events.events(line):
            if e[1] is not None and partition_of(e[1]) == partition:
                erases += e[0] == "erase"
                programs += e[0] == "program"
    return erases, programs


def program_floor(new, old=None, chip=CFI):
    """The fewest program operations that rewrite `old` (None: an erased partition) as
    `new`: in every erase block that changes, one for each program unit of the chip (write
    buffer or page) that holds a byte other than 0xFF."""
    erase, unit = chip.erase_size, chip.program_size
    count = 0
    for block in range(0, len(new), erase):
        if old is not None and new[block:block + erase] == old[block:block + erase]:
            continue
        count += sum(1 for at in range(block, block + erase, unit)
                     if new[at:at + unit].count(0xFF) != len(new[at:at + unit]))
    return count


def spi_image(path):
    """The SPI chip's image beside the CFI chip's at `path`."""
    return path + ".spi"


def write_flash(path, partition_bytes, jffs2, chip=CFI, status=0, other=None):
    """The flash images: calibration-like bytes everywhere, `partition_bytes` at the start
    of the tool's partition on `chip`, and the empty file system `jffs2` on partition 3;
    with `other`, a second jffs2 on partition 0 (moved_jffs2's); with an SPI chip, its image
    too, whose status register keeps `status`. Returns the image of the chip that carries
    the tool's partition and the CFI chip's."""
    flash = bytearray(calibration_like(FLASH_SIZE))
    flash[PARTITION_AT[3]:PARTITION_AT[3] + len(jffs2)] = jffs2
    if other is not None:
        flash[OTHER_JFFS2_AT:OTHER_JFFS2_AT + len(other)] = other
    if chip.part:
        spi = bytearray(calibration_like(SPI_FLASH_SIZE) + bytes(SPI_STATUS_SECTOR))
        spi[chip.at:chip.at + len(partition_bytes)] = partition_bytes
        spi[SPI_FLASH_SIZE] = status
        with open(spi_image(path), "wb") as f:
            f.write(spi)
    else:
        flash[chip.at:chip.at + len(partition_bytes)] = partition_bytes
    with open(path, "wb") as f:
        f.write(flash)
    return bytes(spi if chip.part else flash), bytes(flash)


# Where a second jffs2 starts on partition 0: a block in, since qemu's Malta writes its boot
# loader over the flash's first bytes (the CPU's reset vector is there). jffs2's scan takes
# the first block for one of garbage (and erases it when mounted read-write).
OTHER_JFFS2_AT = PARTITION_AT[0] + ERASE_SIZE


def moved_jffs2(data, empty, size=PARTITION_SIZE[0] - ERASE_SIZE):
    """The jffs2 file system `data` (partition 3's bytes), moved into `size` bytes of
    partition 0 (written at OTHER_JFFS2_AT): the erase blocks it has written (those that
    differ from the empty file system `empty`) in their order, then empty ones. jffs2 finds
    its nodes wherever their erase blocks are, so that it mounts the same files, inode
    numbers and times from there."""
    blocks = [data[at:at + ERASE_SIZE] for at in range(0, len(data), ERASE_SIZE)
              if data[at:at + ERASE_SIZE] != empty[at:at + ERASE_SIZE]]
    if len(blocks) * ERASE_SIZE > size:
        raise RuntimeError("the file system has %d blocks written, more than %d KiB hold" %
                           (len(blocks), size // 1024))
    moved = b"".join(blocks)
    return moved + empty[len(moved):size]


def jffs2_of(path):
    """The bytes of partition 3, the board's jffs2, in the CFI chip's image at `path`."""
    with open(path, "rb") as f:
        f.seek(PARTITION_AT[3])
        return f.read(PARTITION_SIZE[3])


def put_jffs2(path, data, at=PARTITION_AT[3]):
    """Writes the jffs2 file system `data` at `at` in the CFI chip's image at `path`:
    partition 3's own, or OTHER_JFFS2_AT."""
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def read_flash(path, chip=CFI):
    """The image of the chip that carries the tool's partition."""
    with open(spi_image(path) if chip.part else path, "rb") as f:
        return f.read()


def cleanup(board):
    shutil.rmtree(board.work, ignore_errors=True)
