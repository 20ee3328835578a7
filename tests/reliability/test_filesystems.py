"""Encrypting in place on file systems where the growth reservation alone does not
protect the file: ext2 (no fallocate) and btrfs (copy on write), on small loop
images mounted under a scratch directory.

Each case fills the file system to an exact number of free blocks, runs -eo and
expects either a complete encryption (read back with OpenSSL) or the refusal
"No room to encrypt %s in place" (476) with the file exactly as it was; never a
failure half way that rubs out the user's only copy.

Needs root, a free loop device, the mkfs tools and the file system in the
kernel; each missing piece skips its cases with the reason. A build with the
Linux-only calls switched off (QUILLANE_PORTABLE=1) cannot tell a copy-on-write
file system from another, so it asks for room for the whole file everywhere.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

NO_ROOM = "No room to encrypt %s in place\n"
# New indirect blocks that one new data block of a block-mapped file may need
# (single, double and triple indirect): the tool keeps room for them.
METADATA_BLOCKS = 3


def blocks_of(n, block):
    return -(-n // block)


def grown_size(n):
    """The size of n bytes encrypted: the vector, whole blocks, the trailer."""
    return n + (16 if n % 8 else 8)


class LoopImage:
    """A file system image of its own, attached to a free loop device and mounted
    on a private mount point; detached and removed on every path."""

    def __init__(self, scratch, fstype, size, mkfs):
        self.image = os.path.join(scratch, fstype + ".img")
        self.mount = os.path.join(scratch, "disk")
        self.fstype, self.size, self.mkfs = fstype, size, mkfs
        self.device = None
        self.mounted = False

    def __enter__(self):
        try:
            self._attach()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _attach(self):
        with open(self.image, "wb") as f:
            f.truncate(self.size)
        p = subprocess.run([*self.mkfs, self.image], capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("%s failed: %s" % (self.mkfs[0], p.stderr.decode().strip()))
        p = subprocess.run(["losetup", "--find", "--show", self.image], capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("no loop device: " + p.stderr.decode().strip())
        self.device = p.stdout.decode().strip()
        os.makedirs(self.mount, exist_ok=True)
        p = subprocess.run(["mount", "-t", self.fstype, self.device, self.mount],
                           capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("cannot mount %s: %s" % (self.fstype,
                                                             p.stderr.decode().strip()))
        self.mounted = True

    def __exit__(self, *exc):
        if self.mounted:
            for _ in range(20):
                if subprocess.run(["umount", self.mount], capture_output=True).returncode == 0:
                    break
                subprocess.run(["sleep", "0.2"])
            else:
                subprocess.run(["umount", "-l", self.mount], capture_output=True)
            self.mounted = False
        if self.device is not None:
            subprocess.run(["losetup", "-d", self.device], capture_output=True)
            self.device = None
        if os.path.exists(self.image):
            os.remove(self.image)

    def path(self, name):
        return os.path.join(self.mount, name)

    def clear(self):
        for entry in os.listdir(self.mount):
            if entry == "lost+found":
                continue
            full = self.path(entry)
            shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
        os.sync()

    def available(self):
        """Bytes free for an unprivileged user, as the tool sees them."""
        os.sync()
        s = os.statvfs(self.mount)
        return s.f_bavail * s.f_frsize


def need_tools(*tools):
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a loop image needs root")
    for tool in ("losetup", "mount", *tools):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)


def write_until_full(name, chunk):
    """Appends chunk-sized pieces until the file system refuses one."""
    with open(name, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"\xAA" * chunk)
        except OSError:
            pass


class FileSystemCase(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quillane-fs-")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def encrypt_in_place(self, disk, plain, expect_done, name="v"):
        """-eo on disk's file name holding plain: done and readable, or 476 and
        the file untouched."""
        r = h.run(["-eo", "-p" + h.PHRASE, os.path.join("disk", name)], cwd=self.scratch)
        self.assertTrue(os.path.exists(disk.path(name)), "the file was deleted: %r" % r)
        with open(disk.path(name), "rb") as f:
            data = f.read()
        if expect_done:
            self.assertEqual(r.status, 0, r)
            self.assertEqual(h.decrypt(data, h.phrase_key()), plain)
        else:
            h.expect_fatal(self, r, 476, NO_ROOM % os.path.join("disk", name))
            self.assertEqual(data, plain, "the file was changed")


class Ext2(FileSystemCase):
    """No fallocate: the free space must cover the blocks the growth adds."""

    block = 1024

    def setUp(self):
        super().setUp()
        need_tools("mkfs.ext2")

    def image(self, reserved_percent):
        return LoopImage(self.scratch, "ext2", 8 << 20,
                         ["mkfs.ext2", "-q", "-F", "-b", str(self.block), "-m",
                          str(reserved_percent)])

    def fill_to(self, disk, free_blocks):
        """Fills the file system to exactly free_blocks blocks free: one-block spare
        files first, then everything else, then the spares are removed."""
        spares = [disk.path("spare%d" % i) for i in range(free_blocks)]
        for s in spares:
            with open(s, "wb") as f:
                f.write(b"\x55" * self.block)
        write_until_full(disk.path("filler"), 64 * 1024)
        write_until_full(disk.path("filler"), self.block)
        # Whatever a large file cannot take (its next indirect block) small files do.
        for i in range(100000):
            try:
                with open(disk.path("tiny%d" % i), "wb") as f:
                    f.write(b"\x55")
            except OSError:
                break
        self.assertEqual(disk.available(), 0, "the file system is not full")
        for s in spares:
            os.remove(s)
        self.assertEqual(disk.available(), free_blocks * self.block)

    def test_issue_reproduction(self):
        # 100 KiB of random data on a 1 KiB-block ext2 that dd filled to the end.
        with self.image(5) as disk:
            plain = os.urandom(102400)
            with open(disk.path("v"), "wb") as f:
                f.write(plain)
            subprocess.run(["dd", "if=/dev/zero", "of=" + disk.path("fill"), "bs=1k"],
                           capture_output=True)
            os.sync()
            self.encrypt_in_place(disk, plain, expect_done=False)

    def test_room_for_the_growth(self):
        b = self.block
        base = 40 * b  # inside the single-indirect range: no boundary of the map here
        new_block = 1 + METADATA_BLOCKS  # what one more data block is given room for
        whole = blocks_of(grown_size(base - 15), b) + METADATA_BLOCKS
        whole_sparse = blocks_of(grown_size(base), b) + METADATA_BLOCKS
        # (name, size, sparse, free blocks, done with the Linux calls, done without)
        table = [
            ("grows to its last block's end", base - 8, False, 0, True, False),
            ("grows to one byte short of it", base - 17, False, 0, True, False),
            ("grows one byte into a new block", base - 15, False, 0, False, False),
            ("whole blocks, grows by a block", base, False, 0, False, False),
            ("new block, one block short", base - 15, False, new_block - 1, False, False),
            ("new block, room exactly", base - 15, False, new_block, True, False),
            ("room for all but the last block", base - 15, False, whole - 1, True, False),
            ("room for the whole file", base - 15, False, whole, True, True),
            # The overwrite fills the holes, each with a block of its own: a file
            # with holes must fit whole.
            ("holes, room for the growth only", base, True, new_block, False, False),
            ("holes, one block short of the whole", base, True, whole_sparse - 1, False, False),
            ("holes, room for the whole file", base, True, whole_sparse, True, True),
        ]
        with self.image(0) as disk:
            for name, n, sparse, free, done_linux, done_portable in table:
                with self.subTest(case=name, size=n, free=free):
                    disk.clear()
                    plain = h.pattern(n)
                    with open(disk.path("v"), "wb") as f:
                        if sparse:
                            # Data in the first block only; the rest reads as zeros.
                            plain = plain[:b] + bytes(n - b)
                            f.write(plain[:b])
                            f.truncate(n)
                        else:
                            f.write(plain)
                    self.fill_to(disk, free)
                    self.encrypt_in_place(disk, plain,
                                          done_portable if h.PORTABLE else done_linux)


class Btrfs(FileSystemCase):
    """Copy on write: every overwritten block takes new room, so the free space must
    cover the whole file and its growth, although the reservation succeeds."""

    def setUp(self):
        super().setUp()
        need_tools("mkfs.btrfs")

    def image(self):
        return LoopImage(self.scratch, "btrfs", 120 << 20, ["mkfs.btrfs", "-q", "-f"])

    def leave_free(self, disk, kib):
        """Fills the file system up to about kib KiB left, as the issue's dd does."""
        os.sync()
        count = disk.available() // 1024 - kib
        subprocess.run(["dd", "if=/dev/urandom", "of=" + disk.path("fill"), "bs=1k",
                        "count=%d" % max(count, 0)], capture_output=True)
        os.sync()

    def test_issue_reproduction(self):
        with self.image() as disk:
            plain = os.urandom(2000000)
            with open(disk.path("v"), "wb") as f:
                f.write(plain)
            self.leave_free(disk, 1000)
            self.encrypt_in_place(disk, plain, expect_done=False)

    def test_room_for_the_whole_file(self):
        n = 2000000
        # (free KiB, done): the growth fits in each; only the last covers the file.
        table = [(n // 1024 // 2, False), (n // 1024 - 100, False), (n // 1024 * 4, True)]
        with self.image() as disk:
            for free_kib, done in table:
                with self.subTest(free_kib=free_kib):
                    disk.clear()
                    plain = h.pattern(n)
                    with open(disk.path("v"), "wb") as f:
                        f.write(plain)
                    self.leave_free(disk, free_kib)
                    self.encrypt_in_place(disk, plain, done)


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
