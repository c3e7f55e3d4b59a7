"""Booting a board: a MIPS32 big-endian Malta kernel under qemu-system-mips, a NOR flash
image, and an initramfs holding the tool and the project's init, which runs the steps
written on the kernel command line and reports each over the second serial port."""

import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

FLASH_SIZE = 4 * 1024 * 1024
# The partitions of the kernel's built-in Malta device tree.
PARTITION_AT = {0: 0x000000, 1: 0x100000, 2: 0x3E0000}
ERASE_SIZE = 0x10000


def calibration_like(size, offset=0):
    """Bytes that no shifted or misplaced write can leave unchanged, as on the host."""
    return bytes(((i * 37 + (i >> 8) * 11 + 5) & 0xFF) for i in range(offset, offset + size))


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
        init = os.path.join(self.work, "init")
        run_quiet(["mips-linux-gnu-gcc", "-static", "-Os", "-Wall", "-Wextra", "-Werror",
                   "-o", init, os.path.join(HERE, "init.c")])
        entries = [
            "dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1", "dir /proc 0555 0 0",
            "dir /tmp 1777 0 0", "dir /bin 0755 0 0", "dir /lib 0755 0 0",
            "file /init %s 0755 0 0" % init,
            "file /bin/boardmac %s 0755 0 0" % os.path.abspath(binary),
        ]
        for name, path in self.libraries(binary, sysroot):
            entries.append("file /lib/%s %s 0755 0 0" % (name, path))
        listing = os.path.join(self.work, "initramfs.list")
        with open(listing, "w") as f:
            f.write("\n".join(entries) + "\n")
        with open(self.initramfs, "wb") as out:
            subprocess.run([os.path.join(kernel_dir, "gen_init_cpio"), listing], stdout=out,
                           check=True)

    @staticmethod
    def libraries(binary, sysroot):
        """The loader and libraries a dynamic binary needs, from the sysroot."""
        headers = run_quiet(["mips-linux-gnu-readelf", "-ld", binary])
        loader = re.search(r"Requesting program interpreter: ([^\]]+)\]", headers)
        if not loader:
            return []
        sysroot = sysroot or os.path.join(ROOT, "build", "uclibc-sysroot")
        names = [os.path.basename(loader.group(1))]
        names += re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", headers)
        found = []
        for name in names:
            path = os.path.join(sysroot, "lib", name)
            if not os.path.exists(path):
                raise RuntimeError("%s needs %s, which %s/lib does not have" %
                                   (binary, name, sysroot))
            found.append((name, os.path.realpath(path)))
        return found

    def boot(self, flash, groups, tag, on_trace=None):
        """Boots once with `flash` (a path, changed in place) and runs `groups` in turn: each
        is a list of one step, or of two steps run at the same time; a step is the tool's
        arguments, optionally led by "mtd=N" (the first defaults to mtd=1, "User FS").
        Returns (the reports [(status, stdout bytes)] in step order, the flash trace lines).
        With `on_trace`, each trace line is handed to it as it happens; if it returns True,
        the power is cut there (the emulator is killed) and no reports are returned."""
        words = []
        for g, group in enumerate(groups):
            for s, step in enumerate(group):
                if g or s:
                    words.append("&" if s else ";")
                if not words and not step[0].startswith("mtd="):
                    words.append("mtd=1")
                words += step
        report = os.path.join(self.work, tag + ".report")
        console = os.path.join(self.work, tag + ".console")
        for path in (report, console):
            if os.path.exists(path):
                os.remove(path)
        command = [
            self.qemu, "-M", "malta", "-m", "64", "-kernel", self.vmlinux,
            "-initrd", self.initramfs,
            "-append", "console=ttyS0 rdinit=/init quiet -- " + " ".join(words),
            "-drive", "if=pflash,format=raw,file=" + flash,
            "-display", "none", "-vga", "none", "-nic", "none", "-monitor", "none",
            "-serial", "file:" + console, "-serial", "file:" + report, "-no-reboot",
            "-trace", "pflash_write*", "-trace", "pflash_data_write*",
        ]
        cut = False
        lines = []
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            for line in proc.stderr:
                lines.append(line)
                if on_trace and not cut and on_trace(line):
                    proc.kill()
                    cut = True
            proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        reports = [] if cut else parse_report(report, console)
        return reports, lines


def parse_report(path, console):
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
    if not data[pos:].startswith(b"@@done"):
        tail = ""
        if os.path.exists(console):
            with open(console, "rb") as f:
                tail = f.read()[-1500:].decode(errors="replace")
        raise RuntimeError("the boot did not finish its steps; console:\n" + tail)
    return reports


def is_erase(line):
    """A block erase in qemu's flash trace."""
    return "block erase offset" in line


def is_program(line):
    """A program operation in qemu's flash trace: a write-buffer flush or a single word."""
    return "block write flush" in line or line.startswith("pflash_data_write ")


def count_events(lines):
    """Erases and program operations in a boot's flash trace."""
    return sum(map(is_erase, lines)), sum(map(is_program, lines))


def write_flash(path, partition_bytes, partition=1):
    """A whole flash image: calibration-like bytes everywhere, `partition_bytes` at the
    start of the partition."""
    flash = bytearray(calibration_like(FLASH_SIZE))
    at = PARTITION_AT[partition]
    flash[at:at + len(partition_bytes)] = partition_bytes
    with open(path, "wb") as f:
        f.write(flash)
    return bytes(flash)


def read_flash(path):
    with open(path, "rb") as f:
        return f.read()


def cleanup(board):
    shutil.rmtree(board.work, ignore_errors=True)
