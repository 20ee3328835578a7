"""Encrypting in place on file systems where the growth reservation alone does not
protect the file: ext2 (no fallocate), btrfs (copy on write, with and without a
quota), XFS (in place, but copy on write for blocks shared with a reflinked copy),
and an overlay over btrfs and over XFS, on small loop images mounted under a
scratch directory.

Each case runs -eo and expects either a complete encryption (read back with
OpenSSL), or the refusal "No room to encrypt %s in place" (476) with the file
exactly as it was, or, where a write fails half way (a quota, a fault injected),
the file put back byte for byte; never the user's only copy rubbed out.

Needs root, a free loop device, the mkfs tools and the file system in the
kernel; each missing piece skips its cases with the reason. A build with the
Linux-only calls switched off (QUILLANE_PORTABLE=1) cannot tell a copy-on-write
file system from another and cannot clone, so it asks for room for the whole file
twice everywhere (the pass, and decrypting it back should it fail).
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
WRITE_ERROR = "Error writing to %s\n"
# mkfs.xfs makes nothing below 300 MB unless it is told it is making a test image.
XFS_MKFS_ENV = dict(os.environ, TEST_DIR="1", TEST_DEV="1", QA_CHECK_FS="1")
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

    def __init__(self, scratch, fstype, size, mkfs, mkfs_env=None, mount_options=None):
        self.image = os.path.join(scratch, fstype + ".img")
        self.mount = os.path.join(scratch, "disk")
        self.fstype, self.size, self.mkfs = fstype, size, mkfs
        self.mkfs_env, self.mount_options = mkfs_env, mount_options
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
        p = subprocess.run([*self.mkfs, self.image], capture_output=True, env=self.mkfs_env)
        if p.returncode != 0:
            raise unittest.SkipTest("%s failed: %s" % (self.mkfs[0], p.stderr.decode().strip()))
        p = subprocess.run(["losetup", "--find", "--show", self.image], capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("no loop device: " + p.stderr.decode().strip())
        self.device = p.stdout.decode().strip()
        os.makedirs(self.mount, exist_ok=True)
        options = ["-o", self.mount_options] if self.mount_options else []
        p = subprocess.run(["mount", "-t", self.fstype, *options, self.device, self.mount],
                           capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("cannot mount %s: %s" % (self.fstype,
                                                             p.stderr.decode().strip()))
        self.mounted = True

    def __exit__(self, *exc):
        if self.mounted:
            unmount(self.mount)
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


def unmount(point):
    for _ in range(20):
        if subprocess.run(["umount", point], capture_output=True).returncode == 0:
            return
        subprocess.run(["sleep", "0.2"])
    subprocess.run(["umount", "-l", point], capture_output=True)


class Overlay:
    """An overlay mounted at scratch/merged, its lower layer in the scratch
    directory and its upper and work directories on disk (a LoopImage), so that
    what is written through it lands on the image."""

    def __init__(self, scratch, disk, base=""):
        self.lower = os.path.join(scratch, "lower")
        self.mount = os.path.join(scratch, "merged")
        self.upper = disk.path(os.path.join(base, "upper"))
        self.work = disk.path(os.path.join(base, "work"))
        self.mounted = False

    def __enter__(self):
        for d in (self.lower, self.mount, self.upper, self.work):
            os.makedirs(d, exist_ok=True)
        options = "lowerdir=%s,upperdir=%s,workdir=%s" % (self.lower, self.upper, self.work)
        p = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, self.mount],
                           capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("cannot mount an overlay: " + p.stderr.decode().strip())
        self.mounted = True
        return self

    def __exit__(self, *exc):
        if self.mounted:
            unmount(self.mount)
            self.mounted = False

    def path(self, name):
        return os.path.join(self.mount, name)


def need_tools(*tools):
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a loop image needs root")
    for tool in ("losetup", "mount", *tools):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)


def leave_free(disk, kib, name="fill"):
    """Fills the file system with dd up to about kib KiB left."""
    os.sync()
    count = disk.available() // 1024 - kib
    subprocess.run(["dd", "if=/dev/urandom", "of=" + disk.path(name), "bs=1k",
                    "count=%d" % max(count, 0)], capture_output=True)
    os.sync()


def write_file(name, data):
    with open(name, "wb") as f:
        f.write(data)
    os.sync()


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
        self.expect_in_place(os.path.join(os.path.basename(disk.mount), name), plain,
                             "done" if expect_done else 476)

    def expect_in_place(self, name, plain, outcome, env=None, user=None):
        """-eo on name (relative to the scratch directory) holding plain, and what
        must come of it: "done" (read back with OpenSSL), 476 (refused, the file
        untouched), or the line of a failure after which the file was put back
        exactly as it was."""
        r = h.run(["-eo", "-p" + h.PHRASE, name], cwd=self.scratch, env=env, user=user)
        full = os.path.join(self.scratch, name)
        self.assertTrue(os.path.exists(full), "the file was deleted: %r" % r)
        with open(full, "rb") as f:
            data = f.read()
        if outcome == "done":
            self.assertEqual(r.status, 0, r)
            self.assertEqual(h.decrypt(data, h.phrase_key()), plain)
        elif outcome == 476:
            h.expect_fatal(self, r, 476, NO_ROOM % name)
            self.assertEqual(data, plain, "the file was changed")
        else:
            h.expect_fatal_put_back(self, r, outcome, WRITE_ERROR % name, name)
            self.assertEqual(data, plain, "the file was not put back as it was")
        return r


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
        # Without the Linux-only calls the kind cannot be told and no clone kept:
        # room for the pass and for decrypting it back, the whole file twice.
        twice = 2 * blocks_of(grown_size(base - 15), b) + METADATA_BLOCKS
        twice_sparse = 2 * blocks_of(grown_size(base), b) + METADATA_BLOCKS
        # (name, size, sparse, free blocks, done with the Linux calls, done without)
        table = [
            ("grows to its last block's end", base - 8, False, 0, True, False),
            ("grows to one byte short of it", base - 17, False, 0, True, False),
            ("grows one byte into a new block", base - 15, False, 0, False, False),
            ("whole blocks, grows by a block", base, False, 0, False, False),
            ("new block, one block short", base - 15, False, new_block - 1, False, False),
            ("new block, room exactly", base - 15, False, new_block, True, False),
            ("room for all but the last block", base - 15, False, whole - 1, True, False),
            ("room for the whole file", base - 15, False, whole, True, False),
            ("room for the whole file twice but a block", base - 15, False, twice - 1, True,
             False),
            ("room for the whole file twice", base - 15, False, twice, True, True),
            # The overwrite fills the holes, each with a block of its own: a file
            # with holes must fit whole.
            ("holes, room for the growth only", base, True, new_block, False, False),
            ("holes, one block short of the whole", base, True, whole_sparse - 1, False, False),
            ("holes, room for the whole file", base, True, whole_sparse, True, False),
            ("holes, room for the whole file twice", base, True, twice_sparse, True, True),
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
        leave_free(disk, kib)

    def test_issue_reproduction(self):
        with self.image() as disk:
            plain = os.urandom(2000000)
            with open(disk.path("v"), "wb") as f:
                f.write(plain)
            self.leave_free(disk, 1000)
            self.encrypt_in_place(disk, plain, expect_done=False)

    def test_no_clone_in_a_directory_the_user_may_not_write(self):
        # The clone is an unnamed file in the file's directory: where the user may
        # not write there, none is kept, and the way back (decrypting in place)
        # takes new blocks again: the free space must hold the whole file twice.
        if os.geteuid() != 0:
            self.skipTest("needs root to run the binary as another user")
        n = 2000000
        for free_kib, outcome in [(n // 1024 * 3 // 2, 476), (n // 1024 * 3, "done")]:
            with self.subTest(free_kib=free_kib), self.image() as disk:
                for d in (self.scratch, disk.mount):
                    os.chmod(d, 0o755)
                os.mkdir(disk.path("d"), 0o755)
                plain = os.urandom(n)
                write_file(disk.path("d/v"), plain)
                os.chmod(disk.path("d/v"), 0o666)
                self.leave_free(disk, free_kib)
                self.expect_in_place("disk/d/v", plain, outcome, user="nobody")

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


def btrfs_image(scratch):
    return LoopImage(scratch, "btrfs", 120 << 20, ["mkfs.btrfs", "-q", "-f"])


def xfs_image(scratch):
    return LoopImage(scratch, "xfs", 96 << 20, ["mkfs.xfs", "-q", "-f"], mkfs_env=XFS_MKFS_ENV)


class Quota:
    """A btrfs subvolume "sub" on disk whose quota group is limited to limit."""

    @staticmethod
    def make(test, disk, limit):
        for args in (["quota", "enable", disk.mount], ["subvolume", "create", disk.path("sub")]):
            p = subprocess.run(["btrfs", *args], capture_output=True)
            if p.returncode != 0:
                test.skipTest("btrfs %s: %s" % (" ".join(args[:2]), p.stderr.decode().strip()))
        p = subprocess.run(["btrfs", "inspect-internal", "rootid", disk.path("sub")],
                           capture_output=True, check=True)
        subprocess.run(["btrfs", "qgroup", "limit", limit, "0/" + p.stdout.decode().strip(),
                        disk.mount], capture_output=True, check=True)
        return disk.path("sub")


class InPlaceCase(FileSystemCase):
    def expect_kept(self, name, plain, line):
        """Where the build cannot keep a clone, a quota that the free space does not
        show can stop the way back too: then the file is kept and the messages say
        what it holds. Otherwise it is put back."""
        r = h.run(["-eo", "-p" + h.PHRASE, name], cwd=self.scratch)
        with open(os.path.join(self.scratch, name), "rb") as f:
            data = f.read()
        self.assertIn(h.error_line(line, WRITE_ERROR % name), r.err, r)
        if "Warning: Unable to put" in r.err:
            self.assertTrue(h.PORTABLE, "only a build that cannot clone: %r" % r)
            h.check_left_in_part(self, r, data, plain)
        else:
            h.expect_fatal_put_back(self, r, line, WRITE_ERROR % name, name)
            self.assertEqual(data, plain, "the file was not put back as it was")

    def failing_half_way(self, name, plain):
        """A write that fails half way through the pass, once (then the disk takes
        writes again): the file is put back. Then a disk that takes no more writes
        after one failed: the file is kept, and the messages say what it holds."""
        full = os.path.join(self.scratch, name)
        write_file(full, plain)
        env = h.fault_env(full, write_at=len(plain) // 2 + 3, failures=1)
        self.expect_in_place(name, plain, 516, env=env)
        env = h.fault_env(full, write_at=len(plain) // 2 + 3)
        r = h.run(["-eo", "-p" + h.PHRASE, name], cwd=self.scratch, env=env)
        self.assertIn(h.error_line(516, WRITE_ERROR % name), r.err, r)
        with open(full, "rb") as f:
            h.check_left_in_part(self, r, f.read(), plain)


class BtrfsQuota(InPlaceCase):
    """A subvolume whose quota group has a limit: the free space says nothing of it,
    and the pass fails half way once the new blocks pass the limit. The clone that
    was kept is put back: the file is as it was."""

    def setUp(self):
        super().setUp()
        need_tools("mkfs.btrfs", "btrfs")

    def test_a_quota_reached_half_way(self):
        # (file bytes, limit, outcome): the file's new blocks pass the limit half
        # way, or fit under it.
        for n, limit, outcome in [(10 << 20, "14M", 516), (3 << 20, "14M", "done")]:
            with self.subTest(n=n, limit=limit), btrfs_image(self.scratch) as disk:
                sub = Quota.make(self, disk, limit)
                plain = os.urandom(n)
                write_file(os.path.join(sub, "v"), plain)
                if outcome == "done":
                    self.expect_in_place("disk/sub/v", plain, outcome)
                else:
                    self.expect_kept("disk/sub/v", plain, outcome)


class Xfs(InPlaceCase):
    """XFS overwrites a block where it is: a disk with room for less than the file
    twice still takes the pass (the reservation of its growth asks XFS for room for
    the file once), and a write that fails half way is put back by decrypting the
    encrypted part in place. A block shared with a reflinked copy is copied on
    write: such a file needs room for all of it."""

    def setUp(self):
        super().setUp()
        need_tools("mkfs.xfs")

    def test_nearly_full(self):
        with xfs_image(self.scratch) as disk:
            plain = os.urandom(6 << 20)
            write_file(disk.path("v"), plain)
            leave_free(disk, 9 << 10)
            self.expect_in_place("disk/v", plain, 476 if h.PORTABLE else "done")

    def test_a_file_that_shares_its_blocks(self):
        for free_kib, outcome in [(1024, 476), (32 << 10, "done")]:
            with self.subTest(free_kib=free_kib), xfs_image(self.scratch) as disk:
                plain = os.urandom(6 << 20)
                write_file(disk.path("v"), plain)
                p = subprocess.run(["cp", "--reflink=always", disk.path("v"), disk.path("copy")],
                                   capture_output=True)
                if p.returncode != 0:
                    self.skipTest("no reflink on this XFS: " + p.stderr.decode().strip())
                leave_free(disk, free_kib)
                self.expect_in_place("disk/v", plain, outcome)
                with open(disk.path("copy"), "rb") as f:
                    self.assertEqual(f.read(), plain, "the reflinked copy changed")

    def test_a_write_failing_half_way(self):
        with xfs_image(self.scratch) as disk:
            self.failing_half_way("disk/v", os.urandom(3 << 20))


class OverlayOverBtrfs(InPlaceCase):
    """An overlay reports its own kind of file system: the upper layer it writes to
    copies on write all the same. Refused where the upper layer has no room for the
    whole file (through the overlay as through the upper directory), put back where
    a quota stops the pass half way."""

    def setUp(self):
        super().setUp()
        need_tools("mkfs.btrfs", "btrfs")

    def test_upper_layer_nearly_full(self):
        with btrfs_image(self.scratch) as disk, Overlay(self.scratch, disk) as overlay:
            plain = os.urandom(6 << 20)
            write_file(overlay.path("big.bin"), plain)
            leave_free(disk, 2048)
            self.expect_in_place("merged/big.bin", plain, 476)
            self.expect_in_place("disk/upper/big.bin", plain, 476)

    def test_room_for_the_whole_file(self):
        with btrfs_image(self.scratch) as disk, Overlay(self.scratch, disk) as overlay:
            plain = os.urandom(3 << 20)
            write_file(overlay.path("v"), plain)
            leave_free(disk, 24 << 10)
            self.expect_in_place("merged/v", plain, "done")

    def test_a_quota_reached_half_way(self):
        with btrfs_image(self.scratch) as disk:
            Quota.make(self, disk, "14M")
            with Overlay(self.scratch, disk, base="sub") as overlay:
                plain = os.urandom(10 << 20)
                write_file(overlay.path("v"), plain)
                self.expect_kept("merged/v", plain, 516)


class OverlayOverXfs(InPlaceCase):
    """Through an overlay, its upper layer's kind decides: XFS overwrites in place,
    so a disk with room for less than the file twice still takes the pass, and a
    write failing half way is put back by decrypting."""

    def setUp(self):
        super().setUp()
        need_tools("mkfs.xfs")

    def test_nearly_full(self):
        with xfs_image(self.scratch) as disk, Overlay(self.scratch, disk) as overlay:
            plain = os.urandom(6 << 20)
            write_file(overlay.path("v"), plain)
            leave_free(disk, 9 << 10)
            self.expect_in_place("merged/v", plain, 476 if h.PORTABLE else "done")

    def test_a_write_failing_half_way(self):
        with xfs_image(self.scratch) as disk, Overlay(self.scratch, disk) as overlay:
            self.failing_half_way("merged/v", os.urandom(3 << 20))

if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
