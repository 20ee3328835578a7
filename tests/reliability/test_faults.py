"""Fault injection against the built binary (QUILLANE_BIN).

Every mode that writes a file meets a failing write at each point where the
format changes (the vector, the blocks, the trailer, the final flush) and a
failing close, through a file size limit, /dev/full, and an interposer that fails
writes at a chosen byte; then unreadable inputs and unwritable outputs as an
unprivileged user, a vanished output directory, and SIGINT, SIGTERM and SIGHUP at
a prompt, at the pager and in the middle of a pass. Each case expects exit status
1, the exact message with its line number last, no completion line, no
incomplete output left behind, the terminal settings as they were, and for -eo a
file that is either exactly as it was or wholly encrypted.
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

WRITE_ERROR = "Error writing to %s\n"
TALLY = {}


def text_of(n):
    """Typed plaintext of exactly n bytes: printable lines, each with its line feed."""
    out = bytearray()
    line = 0
    while len(out) < n:
        room = n - len(out)
        width = min(room, 61) - 1
        out += bytes(33 + (line * 7 + i) % 94 for i in range(width)) + b"\n"
        line += 1
    return bytes(out)


class FaultCase(h.e2e.TempDirCase):
    """A scratch directory per test (the end-to-end tests' one) and the tally of
    the cases tried."""

    def case(self, group, name, body):
        tally = TALLY.setdefault(group, [0, 0])
        with self.subTest(case=name):
            tally[0] += 1
            for entry in os.listdir(self.dir):
                full = self.path(entry)
                if os.path.ismount(full):
                    continue
                shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
            body()
            tally[1] += 1

    def encrypt_file(self, plain, name):
        self.write("plain.tmp", plain)
        r = h.run(["-e", "-p" + h.PHRASE, "plain.tmp", name], cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        os.remove(self.path("plain.tmp"))

    def leftovers(self, *expected):
        return sorted(set(os.listdir(self.dir)) - set(expected))



class Faults(FaultCase):
    # ---- failing writes and closes

    def write_fault(self, mode, n, how, at, line):
        """One run of mode (e, ek, d) over n bytes of plaintext, its output failing
        by how (preload, fsize, devfull, close) at byte at."""
        out = "/dev/full" if how == "devfull" else ("out.bin" if mode == "d" else "out.qln")
        stdin = b""
        if mode == "e":
            self.write("in.bin", h.pattern(n))
            args = ["-e", "-p" + h.PHRASE, "in.bin", out]
        elif mode == "ek":
            stdin = text_of(n) + b"\n"
            args = ["-ek", "-p" + h.PHRASE, out]
        else:
            self.encrypt_file(h.pattern(n), "in.qln")
            args = ["-d", "-p" + h.PHRASE, "in.qln", out]
        env, fsize = None, None
        if how in ("preload", "close"):
            env = h.fault_env(self.path(out), write_at=at if how == "preload" else None,
                              close=how == "close")
        elif how == "fsize":
            fsize = at
        r = h.run(args, cwd=self.dir, stdin=stdin, env=env, fsize=fsize)
        if how == "preload" and at > 0:
            # The interposer refuses every later write to the file, the rub-out's
            # overwrite in place too, as a full copy-on-write disk does: part of what
            # was written stays on the disk, and the warning says so, once.
            h.expect_fatal_then_warning(self, r, line, WRITE_ERROR % out, out)
        else:
            h.expect_fatal(self, r, line, WRITE_ERROR % out)
            self.assertNotIn("Warning", r.err)
        if how == "devfull":
            self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full was removed")
        inputs = {"e": ["in.bin"], "ek": [], "d": ["in.qln"]}[mode]
        self.assertEqual(self.leftovers(*inputs), [], "incomplete output left")

    def test_write_failures(self):
        big = 300000  # more than a chunk: bulk writes of whole chunks, then the tail
        self.assertGreater(big, h.CHUNK_BYTES)
        # (mode, plaintext bytes, how, failing byte, line); an encrypted file of n
        # bytes is 8 + 8 * ceil(n / 8) + n % 8 long.
        table = [
            ("e", 21, "preload", 4, 506), ("e", 21, "fsize", 4, 506), ("e", 21, "devfull", 0, 506),
            ("e", big, "preload", 100000, 516), ("e", big, "fsize", 100000, 516),
            ("e", 24, "preload", 20, 516),      # the last block, no trailer
            ("e", 24, "preload", 31, 516),      # its final flush
            ("e", 21, "preload", 32, 522), ("e", 21, "fsize", 32, 522),  # the trailer
            ("e", 21, "preload", 36, 522),      # the trailer's last byte
            ("e", big, "close", 0, 562), ("e", 21, "close", 0, 562),
            ("ek", 21, "preload", 0, 506), ("ek", 21, "devfull", 0, 506),
            ("ek", 70000, "preload", 40000, 516), ("ek", 24, "preload", 31, 516),
            ("ek", 21, "preload", 33, 522), ("ek", 21, "close", 0, 562),
            ("d", 21, "preload", 10, 540),      # the last block, cut
            ("d", 24, "preload", 10, 555),      # the last block, whole
            ("d", 21, "preload", 20, 540), ("d", 24, "preload", 23, 555),  # its last byte
            ("d", big, "preload", 100000, 540), ("d", big, "fsize", 100000, 540),
            ("d", 21, "devfull", 0, 540), ("d", 24, "devfull", 0, 555),
            ("d", big, "close", 0, 562), ("d", 21, "close", 0, 562),
        ]
        for mode, n, how, at, line in table:
            name = "-%s n=%d %s at %d -> %d" % (mode, n, how, at, line)
            self.case("write failure", name,
                      lambda: self.write_fault(mode, n, how, at, line))

    # ---- failing reads

    def read_fault(self, mode, n, at, line):
        plain = h.pattern(n)
        if mode in ("-d", "-ds"):
            self.encrypt_file(plain, "in.qln")
            source, args = "in.qln", [mode, "-l=0", "-p" + h.PHRASE, "in.qln"]
            if mode == "-d":
                args = ["-d", "-p" + h.PHRASE, "in.qln", "out.bin"]
        else:
            self.write("in.bin", plain)
            source, args = "in.bin", ["-e", "-p" + h.PHRASE, "in.bin", "out.qln"]
        env = h.fault_env(read_path=self.path(source), read_at=at)
        r = h.run(args, cwd=self.dir, env=env)
        h.expect_fatal(self, r, line, "Error reading from %s\n" % source)
        self.assertEqual(self.leftovers(source), [], "incomplete output left")

    def test_read_failures(self):
        # A read error is not the end of the input: the shortened output must not
        # pass for complete.
        table = [("-e", 300000, 100000, 536), ("-e", 21, 10, 536), ("-e", 21, 0, 536),
                 ("-d", 300000, 100000, 536), ("-d", 21, 20, 536), ("-d", 21, 4, 533),
                 ("-ds", 3000, 100, 536)]
        for mode, n, at, line in table:
            self.case("read failure", "%s n=%d read fails at %d -> %d" % (mode, n, at, line),
                      lambda: self.read_fault(mode, n, at, line))

    # ---- the output's name taken away during the run

    def test_output_name_taken(self):
        for replaced in (False, True):
            def body():
                run = h.PtyRun(["-ek", "-p" + h.PHRASE, "out.qln"], cwd=self.dir)
                run.wait_for("Enter plaintext. (Empty line ends input)\n")
                os.remove(self.path("out.qln"))
                if replaced:
                    self.write("out.qln", b"another file now has the name")
                run.type("some text\r\r")
                r = run.finish()
                h.expect_fatal(self, r, 562, WRITE_ERROR % "out.qln")
                self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
                if replaced:
                    self.assertEqual(self.read("out.qln"), b"another file now has the name",
                                     "the file that took the name was rubbed out")
                else:
                    self.assertEqual(self.leftovers(), [])
            self.case("output name taken", "-ek output %s while typing -> 562"
                      % ("replaced" if replaced else "removed"), body)

    # ---- encrypting in place

    def in_place(self, n, how, at, line, failures=None):
        """-eo over n bytes of plaintext, failing by how at byte at: each write or
        read that fails after the first write puts the file back as it was. With
        failures=None a failing write leaves the disk refusing every later one, the
        way back's too: the file is kept, and the messages say what it holds."""
        plain = h.pattern(n)
        self.write("file.bin", plain)
        env, fsize = None, None
        if how in ("preload", "close"):
            env = h.fault_env(self.path("file.bin"), write_at=at if how == "preload" else None,
                              close=how == "close", failures=failures)
        elif how == "read":
            env = h.fault_env(read_path=self.path("file.bin"), read_at=at)
        elif how == "fsize":
            fsize = at
        r = h.run(["-eo", "-p" + h.PHRASE, "file.bin"], cwd=self.dir, env=env, fsize=fsize)
        message = WRITE_ERROR % "file.bin"
        if how == "read":
            message = "Error reading from file.bin\n"
        if line == 0:
            self.assertEqual(r.status, 0, r)
        elif line == 476:
            h.expect_fatal(self, r, 476, "No room to encrypt file.bin in place\n")
        elif how == "preload" and at == 0 or how == "read" and at < h.CHUNK_BYTES:
            h.expect_fatal(self, r, line, message)  # nothing was written
            self.assertEqual(self.read("file.bin"), plain, "the file was changed")
            return
        elif how == "preload" and failures is None:
            self.assertIn(h.error_line(line, message), r.err, r)
            self.assertEqual(r.status, 1, r)
            h.check_left_in_part(self, r, self.read("file.bin"), plain)
            return
        else:
            h.expect_fatal_put_back(self, r, line, message, "file.bin")
        self.assert_whole(plain, line != 0)

    def assert_whole(self, plain, untouched=False):
        """The file is exactly the plaintext, or wholly its encryption."""
        self.assertTrue(os.path.exists(self.path("file.bin")), "the file was deleted")
        data = self.read("file.bin")
        if untouched:
            self.assertEqual(data, plain, "the file was changed")
        elif data != plain:
            n = len(plain)
            self.assertEqual(len(data), 8 + 8 * ((n + 7) // 8) + n % 8, "half-encrypted")
            self.assertEqual(h.decrypt(data, h.phrase_key()), plain, "half-encrypted")

    def test_in_place_growth(self):
        # Encrypting in place grows the file by 8 (16 with a trailer) bytes; a size
        # limit below that must stop the run before a byte is overwritten.
        table = [(21, "fsize", 36, 476), (24, "fsize", 31, 476), (100001, "fsize", 100016, 476),
                 (21, "fsize", 37, 0), (24, "fsize", 32, 0)]
        for n, how, at, line in table:
            self.case("-eo growth", "n=%d limit %d -> %d" % (n, at, line),
                      lambda: self.in_place(n, how, at, line))

    def test_in_place_vector_failure_keeps_the_file(self):
        # A failure of the first write, before a byte reached the file, leaves the
        # user's file exactly as it was, and says nothing more.
        self.case("-eo write failure", "n=21 preload at 0 -> 506",
                  lambda: self.in_place(21, "preload", 0, 506))

    def test_in_place_failures_put_the_file_back(self):
        # A write, close or read that fails once the file is being encrypted in
        # place: the file is put back exactly as it was, never rubbed out, even
        # when all of it was encrypted (only the close failed). The failing writes
        # fail once (a moment without room), so that the way back can write.
        big = 300000
        table = [(big, "preload", 100000, 516), (big, "preload", 100003, 516),
                 (big, "preload", 4, 506), (24, "preload", 20, 516), (21, "preload", 27, 516),
                 (21, "preload", 32, 522), (21, "preload", 35, 522),
                 (21, "close", 0, 562), (big, "close", 0, 562),
                 (big, "read", 100000, 536), (21, "read", 10, 536), (21, "read", 0, 536),
                 (3 * h.CHUNK_BYTES, "read", h.CHUNK_BYTES + 100, 536),
                 (3 * h.CHUNK_BYTES, "read", 2 * h.CHUNK_BYTES, 536)]
        for n, how, at, line in table:
            self.case("-eo failure", "n=%d %s at %d -> %d" % (n, how, at, line),
                      lambda: self.in_place(n, how, at, line, failures=1))

    def test_in_place_the_way_back_failing_too(self):
        # The disk takes no more writes once one failed: the way back cannot write
        # either. The file is kept, and the messages say which bytes decrypt to
        # which and which are as they were, each checked against the file.
        for n, at, line in [(300000, 100000, 516), (300000, 100003, 516), (300000, 12, 516),
                            (300000, 5, 506), (21, 27, 516), (21, 35, 522)]:
            self.case("-eo failure, no way back", "n=%d preload at %d -> %d" % (n, at, line),
                      lambda: self.in_place(n, "preload", at, line))

    # ---- access rights, as a user the files do not let in

    def test_access(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the binary as another user")
        self.encrypt_file(h.pattern(40), "x")  # the binary works here at all
        table = [
            # (args, files: name -> mode, line, message)
            (["-e", "in.bin", "out.qln"], {"in.bin": 0o600}, 346, "No file or no read access, in.bin\n"),
            (["-d", "in.bin", "out.bin"], {"in.bin": 0o600}, 346, "No file or no read access, in.bin\n"),
            (["-ds", "in.bin"], {"in.bin": 0o600}, 339, "No file or no read access, in.bin\n"),
            (["-eo", "in.bin"], {"in.bin": 0o644}, 343, "No file or no read/write access, in.bin\n"),
            (["-eo", "in.bin"], {"in.bin": 0o600}, 343, "No file or no read/write access, in.bin\n"),
            (["-e", "in.bin", "out.qln"], {"in.bin": 0o644, "out.qln": 0o444}, 347, "No write access, out.qln\n"),
            (["-ek", "out.qln"], {"out.qln": 0o444}, 336, "No write access, out.qln\n"),
            (["-e", "in.bin", "out.qln"], {"in.bin": 0o644}, 483, "Can't open out.qln for writing?\n"),
            (["-ek", "out.qln"], {}, 458, "Can't open out.qln for writing?\n"),
        ]
        for args, files, line, message in table:
            def body():
                for name, mode in files.items():
                    self.write(name, h.pattern(30), mode)
                before = {name: self.read(name) for name in files}
                r = h.run(args[:1] + ["-p" + h.PHRASE] + args[1:], cwd=self.dir,
                          stdin=b"text\n\n", user="nobody")
                h.expect_fatal(self, r, line, message)
                self.assertEqual(self.leftovers(*files), [])
                for name, data in before.items():
                    self.assertEqual(self.read(name), data, name + " changed")
            self.case("access", "%s %s -> %d" % (" ".join(args), files, line), body)

    # ---- a vanished output directory

    def test_vanished_directory(self):
        table = [(["-e", "in.bin", "gone/out.qln"], 483), (["-d", "in.qln", "gone/out.bin"], 483),
                 (["-ek", "gone/out.qln"], 458)]
        for args, line in table:
            def body():
                self.write("in.bin", h.pattern(30))
                self.encrypt_file(h.pattern(30), "in.qln")
                r = h.run(args[:1] + ["-p" + h.PHRASE] + args[1:], cwd=self.dir, stdin=b"t\n\n")
                h.expect_fatal(self, r, line, "Can't open %s for writing?\n" % args[-1])
                self.assertEqual(self.leftovers("in.bin", "in.qln"), [])
            self.case("vanished directory", "%s -> %d" % (" ".join(args), line), body)

        def removed_at_prompt():
            # The directory is there for the access tests and gone by the open.
            self.write("in.bin", h.pattern(30))
            os.mkdir(self.path("sub"))
            run = h.PtyRun(["-e", "in.bin", "sub/out.qln"], cwd=self.dir)
            run.wait_for("enter key or pass-phrase=>")
            os.rmdir(self.path("sub"))
            run.type(h.KEY + "\r")
            run.wait_for("re-enter (to confirm)=>")
            run.type(h.KEY + "\r")
            r = run.finish()
            h.expect_fatal(self, r, 483, "Can't open sub/out.qln for writing?\n")
            self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
            self.assertEqual(self.leftovers("in.bin"), [])
        self.case("vanished directory", "removed at the key prompt -> 483", removed_at_prompt)

    # ---- interrupts

    def wait_written(self, name, timeout=10):
        """Until the pass has written to name, so that a signal lands in the pass
        rather than before it: a new output has more than its vector, a file
        encrypted in place (its time stamp set to 1970 first) has a new time stamp."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                info = os.stat(self.path(name))
                if info.st_mtime_ns > 10**9 if name == "file.bin" else info.st_size > 8:
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.005)
        self.fail("nothing written to " + name)

    def interrupted(self, where, number):
        big = 2 * 1024 * 1024
        plain = h.pattern(big if where.startswith("pass") else 200)
        env = None
        if where == "prompt":
            self.write("in.bin", plain)
            run = h.PtyRun(["-e", "in.bin", "out.qln"], cwd=self.dir)
            run.wait_for("enter key or pass-phrase=>")
            run.type("abc")
            time.sleep(0.05)
        elif where == "typed text":
            run = h.PtyRun(["-ek", "-p" + h.PHRASE, "out.qln"], cwd=self.dir)
            run.wait_for("Enter plaintext. (Empty line ends input)\n")
            run.type("a line\rhalf a li")
            time.sleep(0.05)
        elif where == "pager":
            self.encrypt_file(b"".join(b"line %d\n" % i for i in range(12)), "in.qln")
            run = h.PtyRun(["-ds", "-l=2", "-p" + h.PHRASE, "in.qln"], cwd=self.dir)
            run.wait_for("-- More --")
        else:
            # Writes to the output are slowed down so that the signal lands mid-pass.
            mode = {"pass -e": "-e", "pass -d": "-d", "pass -eo": "-eo"}[where]
            if mode == "-d":
                self.encrypt_file(plain, "in.qln")
                args, out = ["-d", "in.qln", "out.bin"], "out.bin"
            elif mode == "-e":
                self.write("in.bin", plain)
                args, out = ["-e", "in.bin", "out.qln"], "out.qln"
            else:
                self.write("file.bin", plain)
                args, out = ["-eo", "file.bin"], "file.bin"
            if mode == "-eo":
                os.utime(self.path(out), (1, 1))
            env = h.fault_env(self.path(out), delay_us=15000)
            run = h.PtyRun(args[:1] + ["-p" + h.PHRASE] + args[1:], cwd=self.dir, env=env)
            run.wait_for("crypting from")
            self.wait_written(out)
            self.assertIsNone(run.proc.poll(), "the pass ended before the signal")
        run.signal(number)
        r = run.finish()
        h.expect_fatal(self, r, 600, "Interrupted, quitting\n")
        self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
        if where == "pass -eo":
            self.assert_whole(plain)
            self.assertNotEqual(self.read("file.bin"), plain, "not encrypted")
            self.assertEqual(self.leftovers("file.bin"), [])
        else:
            self.assertEqual(self.leftovers("in.bin", "in.qln"), [], "incomplete output left")

    def test_interrupts(self):
        for where in ("prompt", "typed text", "pager", "pass -e", "pass -d", "pass -eo"):
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                if where in ("typed text", "pass -d") and number != signal.SIGINT:
                    continue
                name = "%s at the %s" % (signal.Signals(number).name, where)
                self.case("interrupt", name, lambda: self.interrupted(where, number))


class FullDisk(FaultCase):
    """A real full file system: a small tmpfs, filled up before the run."""

    size = 512 * 1024

    def setUp(self):
        super().setUp()
        self.mount = os.path.join(self.dir, "disk")
        os.mkdir(self.mount)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.size, "tmpfs",
                            self.mount], capture_output=True)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + p.stderr.decode().strip())

    def tearDown(self):
        subprocess.run(["umount", self.mount], capture_output=True)
        super().tearDown()

    def fill(self, room):
        """Fills the file system up to room bytes left (0: to the last page)."""
        with open(os.path.join(self.mount, "filler"), "wb", buffering=0) as f:
            left = shutil.disk_usage(self.mount).free - room
            try:
                while left > 0:
                    left -= f.write(b"\xAA" * min(left, 65536))
                if room == 0:
                    while True:
                        f.write(b"\xAA" * 4096)
            except OSError:
                pass

    def leftovers_on_disk(self, *expected):
        return sorted(set(os.listdir(self.mount)) - {"filler", *expected})

    def test_full_disk(self):
        def new_output(mode, n, room, line):
            def body():
                out = os.path.join("disk", "out")
                stdin = b""
                if mode == "-d":
                    self.encrypt_file(h.pattern(n), "in")
                    args = ["-d", "-p" + h.PHRASE, "in", out]
                elif mode == "-ek":
                    stdin = text_of(n) + b"\n"
                    args = ["-ek", "-p" + h.PHRASE, out]
                else:
                    self.write("in", h.pattern(n))
                    args = ["-e", "-p" + h.PHRASE, "in", out]
                self.fill(room)
                r = h.run(args, cwd=self.dir, stdin=stdin)
                h.expect_fatal(self, r, line, WRITE_ERROR % out)
                self.assertEqual(self.leftovers_on_disk(), [], "incomplete output left")
            return body

        def in_place(n, room, line):
            def body():
                plain = h.pattern(n)
                name = os.path.join(self.mount, "file")
                with open(name, "wb") as f:
                    f.write(plain)
                self.fill(room)
                r = h.run(["-eo", "-p" + h.PHRASE, os.path.join("disk", "file")], cwd=self.dir)
                with open(name, "rb") as f:
                    data = f.read()
                if line:
                    h.expect_fatal(self, r, line, "No room to encrypt disk/file in place\n")
                    self.assertEqual(data, plain, "the file was changed")
                else:
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(h.decrypt(data, h.phrase_key()), plain)
            return body

        table = [
            ("-e, 100 KiB left, mid-pass -> 516", new_output("-e", 300000, 100 * 1024, 516)),
            ("-e, full -> 506", new_output("-e", 3000, 0, 506)),
            ("-d, 100 KiB left, mid-pass -> 540", new_output("-d", 300000, 100 * 1024, 540)),
            ("-ek, full -> 506", new_output("-ek", 300, 0, 506)),
            # 74 whole pages: growing by 8 bytes needs a page more.
            ("-eo, no page for the growth -> 476", in_place(74 * 4096, 0, 476)),
            ("-eo, growth fits its last page -> done", in_place(74 * 4096 - 100, 0,
                                                                476 if h.PORTABLE else 0)),
        ]
        for name, body in table:
            def clean_then(body=body):
                for entry in os.listdir(self.mount):
                    os.remove(os.path.join(self.mount, entry))
                body()
            self.case("full disk (tmpfs)", name, clean_then)


class HostileInput(FaultCase):
    """Names and inputs that must not cost data or hang: the same file under two
    names, devices as outputs, ended or closed standard input."""

    def test_same_file(self):
        # Opening the output would truncate the input: refused before anything opens.
        table = [("symbolic link", lambda: os.symlink("in.bin", self.path("alias"))),
                 ("hard link", lambda: os.link(self.path("in.bin"), self.path("alias"))),
                 ("./ spelling", None), ("other case", None)]
        for name, make in table:
            def body():
                plain = h.pattern(100)
                self.write("in.bin", plain)
                second = {"./ spelling": "./in.bin", "other case": "IN.bin"}.get(name, "alias")
                if make is not None:
                    make()
                for mode in ("-e", "-d"):
                    r = h.run([mode, "-p" + h.PHRASE, "in.bin", second], cwd=self.dir)
                    h.expect_fatal(self, r, 348, "File names equal, in.bin %s\n" % second)
                    self.assertEqual(self.read("in.bin"), plain, "the input was changed")
            self.case("hostile input", "same file: " + name, body)

    def test_device_outputs(self):
        # A device is written to but never rubbed out or removed: a private null
        # device here, so that a fault cannot take the system's own.
        if os.geteuid() != 0:
            self.skipTest("needs root to make a device node")
        table = [("-d of a vector alone", b"12345678", 0, None),
                 ("-d of a short input", b"12345", 533, "Error reading from in.qln\n")]
        for name, data, line, message in table:
            def body():
                os.mknod(self.path("null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
                self.write("in.qln", data)
                r = h.run(["-d", "-p" + h.PHRASE, "in.qln", "null"], cwd=self.dir)
                if line:
                    h.expect_fatal(self, r, line, message)
                else:
                    self.assertEqual(r.status, 0, r)
                self.assertTrue(stat.S_ISCHR(os.stat(self.path("null")).st_mode), "device removed")
            self.case("hostile input", "device output: " + name, body)

    def test_ended_input(self):
        # No keystroke can come: the run ends at once with its message, never waits.
        table = [("key dialogue, input at its end", ["-e", "in.bin", "out.qln"], "devnull", 365),
                 ("key dialogue, input closed", ["-e", "in.bin", "out.qln"], "closed", 365),
                 ("confirmation, input ends", ["-e", "in.bin", "out.qln"], h.KEY + "\n", 381),
                 ("typed text, input ends mid-line", ["-ek", "-p" + h.PHRASE, "out.qln"],
                  "half a line", 808)]
        for name, args, stdin, line in table:
            def body():
                self.write("in.bin", h.pattern(30))
                cmd = [h.BIN, *args]
                kwargs = dict(cwd=self.dir, capture_output=True, timeout=20)
                if stdin == "closed":
                    p = subprocess.run(["bash", "-c", 'exec "$@" <&-', "-", *cmd], **kwargs)
                elif stdin == "devnull":
                    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, **kwargs)
                else:
                    p = subprocess.run(cmd, input=stdin.encode(), **kwargs)
                r = h.Result(p.returncode, p.stderr.decode("latin-1"))
                h.expect_fatal(self, r, line, "Error reading console, quitting\n")
                self.assertEqual(self.leftovers("in.bin"), [], "output left")
            self.case("hostile input", "ended input: " + name, body)

    def test_key_gone_from_process_list(self):
        # Waiting at the data-disk prompt, the -p text is no longer in the argument
        # vector that ps shows; a signal there ends the run as anywhere else.
        def body():
            self.write("in.bin", h.pattern(30))
            run = h.PtyRun(["-f", "-e", "-p" + h.PHRASE, "in.bin", "out.qln"], cwd=self.dir)
            run.wait_for("Insert data disk and press any key to continue...\n")
            with open("/proc/%d/cmdline" % run.proc.pid, "rb") as f:
                shown = f.read()
            self.assertIn(b"in.bin", shown)
            self.assertNotIn(h.PHRASE[:8].encode(), shown, "the pass-phrase shows in ps")
            run.signal(signal.SIGINT)
            r = run.finish()
            h.expect_fatal(self, r, 600, "Interrupted, quitting\n")
            self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
        self.case("hostile input", "-p text wiped from the argument vector; SIGINT at -f", body)


def strace_works():
    # The sanitizers' leak checker stops a traced process with an error of its own.
    if h.SANITIZED or shutil.which("strace") is None or shutil.which("prlimit") is None:
        return False
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True)
    return probe.returncode == 0


def encrypted_length(n):
    return 8 + 8 * ((n + 7) // 8) + n % 8


PWRITE = re.compile(r"pwrite64\(\d+, .*, (\d+), (\d+)\) += (-?\d+)")


class ExactRubOut(FaultCase):
    """The rub-out overwrites exactly the bytes the run wrote, never one more. An
    output that meets a file size limit of c bytes (ulimit -f) holds c bytes when
    the write fails: each pass overwrites those c bytes, an odd c as well as an
    even one, the file never grows past them, nothing fails and so no warning is
    printed. Outputs of c - 1 and c bytes fit under the limit and are done. The
    writes are watched with strace where it runs: every pwrite of the rub-out ends
    within the c bytes, and the three passes cover them whole."""

    def run_limited(self, args, limit, trace):
        if trace is None:
            return h.run(args, cwd=self.dir, fsize=limit)
        # The limit set between strace and the binary, so that the trace is not held to it.
        command = ["strace", "-f", "-qq", "-e", "trace=pwrite64", "-e", "signal=none", "-o",
                   trace, "prlimit", "--fsize=%d" % limit, h.BIN, *args]
        p = subprocess.run(command, cwd=self.dir, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, preexec_fn=h._child_setup())
        return h.Result(p.returncode, p.stderr.decode("latin-1"))

    def test_around_a_file_size_limit(self):
        traced = strace_works()
        if not traced:
            print("strace or prlimit cannot run here: the writes are not watched",
                  file=sys.stderr)
        for limit in (1000, 1001):
            for mode, out in (("-d", "out.bin"), ("-e", "out.qln")):
                for size in (limit - 1, limit, limit + 1):
                    name = "%s output of %d bytes, limit %d" % (mode, size, limit)
                    self.case("exact rub-out", name,
                              lambda: self.limited(mode, out, size, limit, traced))

    def limited(self, mode, out, size, limit, traced):
        if mode == "-d":
            plain = h.pattern(size)
            self.encrypt_file(plain, "in.qln")
            args = ["-d", "-p" + h.PHRASE, "in.qln", out]
            source = "in.qln"
        else:
            # The longest plaintext whose encryption is not longer than size, one
            # byte more past the limit.
            n = max(p for p in range(size) if encrypted_length(p) <= size)
            plain = h.pattern(n + (1 if size > limit else 0))
            self.write("in.bin", plain)
            args = ["-e", "-p" + h.PHRASE, "in.bin", out]
            source = "in.bin"
        trace = self.path("trace") if traced else None
        r = self.run_limited(args, limit, trace)
        written = len(plain) if mode == "-d" else encrypted_length(len(plain))
        if written <= limit:
            self.assertEqual(r.status, 0, r)
            self.assertIn(" done, ", r.err)
            data = self.read(out)
            self.assertEqual(data if mode == "-d" else h.decrypt(data, h.phrase_key()), plain)
            return
        self.assertEqual(r.status, 1, r)
        self.assertRegex(r.err, r"\((516|522|540|555)\) error: Error writing to %s\n$" % out)
        self.assertNotIn("Warning", r.err)
        self.assertEqual(self.leftovers(source, "trace"), [], "incomplete output left")
        if trace is None:
            return
        with open(trace) as f:
            writes = [tuple(int(x) for x in m.groups()) for m in PWRITE.finditer(f.read())]
        self.assertTrue(writes, "no overwrite seen")
        for count, offset, result in writes:
            self.assertLessEqual(offset + count, limit, "the rub-out grew the file")
            self.assertEqual(result, count, "a write of the rub-out failed")
        self.assertEqual(sum(count for count, _, _ in writes), 3 * limit)


class SystemSignals(FaultCase):
    """Signals the system sends for a failing write rather than a user's interrupt:
    SIGXFSZ past a file size limit (ulimit -f), SIGPIPE when the reader of the
    message stream is gone (quillane -ds f 2>&1 | head). At their default actions
    they would kill the run: an incomplete output left, status 153 or 141, a
    terminal left in no-echo mode. Ignored, the writes fail and the run ends
    through its own error path."""

    def test_file_size_limit_by_default(self):
        def body():
            self.write("in.bin", h.pattern(300000))
            r = h.run(["-e", "-p" + h.PHRASE, "in.bin", "out.qln"], cwd=self.dir,
                      fsize=100000, xfsz_ignored=False)
            h.expect_fatal(self, r, 516, WRITE_ERROR % "out.qln")
            self.assertEqual(self.leftovers("in.bin"), [], "incomplete output left")
        self.case("system signals", "-e past ulimit -f, SIGXFSZ by default", body)

    def test_message_reader_gone_while_typing(self):
        def body():
            run = h.PtyRun(["-ek", "-p" + h.PHRASE, "out.qln"], cwd=self.dir,
                           stdin=subprocess.PIPE)
            run.wait_for("Enter plaintext. (Empty line ends input)\n")
            run.close_messages()
            run.proc.stdin.write(b"typed text\n\n")
            run.proc.stdin.close()
            run.proc.wait(timeout=30)
            status = run.proc.returncode
            self.assertIn(status, (0, 1), "killed by signal %d" % -status)
            if status == 0:
                self.assertEqual(h.decrypt(self.read("out.qln"), h.phrase_key()), b"typed text\n")
            else:
                self.assertEqual(self.leftovers(), [], "incomplete output left")
        self.case("system signals", "-ek, message reader gone", body)

    def test_message_reader_gone_at_the_pager(self):
        def body():
            self.encrypt_file(b"".join(b"line %d\n" % i for i in range(400)), "in.qln")
            run = h.PtyRun(["-ds", "-l=10", "-p" + h.PHRASE, "in.qln"], cwd=self.dir)
            run.wait_for("-- More --")
            run.close_messages()
            # The next prompt cannot be shown either: keys until the run ends.
            for _ in range(50):
                run.type(" ")
                time.sleep(0.1)
                if run.proc.poll() is not None:
                    break
            r = run.finish()
            self.assertIn(r.status, (0, 1), "killed by signal %d" % -r.status)
            self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
        self.case("system signals", "-ds, message reader gone at the pager", body)


def tearDownModule():
    width = max([len(g) for g in TALLY] + [5])
    lines = ["", "%-*s  tried  passed" % (width, "faults")]
    for group, (tried, passed) in TALLY.items():
        lines.append("%-*s  %5d  %6d" % (width, group, tried, passed))
    tried = sum(t for t, _ in TALLY.values())
    passed = sum(p for _, p in TALLY.values())
    lines.append("%-*s  %5d  %6d" % (width, "total", tried, passed))
    print("\n".join(lines), file=sys.stderr)


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=1)
