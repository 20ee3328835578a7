"""Names that change under the run, and the standard streams by name.

The built binary (QUILLANE_BIN) meets what a careful attacker or a hurried user
does to the names it was given: a link planted at the output name while the key
is typed, the output renamed and its name reused before a rub-out, standard
input and output named as files (/dev/stdin, /dev/fd/1, ...), a directory as the
input, a second run on the same file, new outputs and their permissions, and a
rub-out that cannot overwrite. Each case checks the exact message and line, the
exit status, and every file the test made, byte for byte.
"""

import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

PROMPT = "enter key or pass-phrase=>"
CONFIRM = "re-enter (to confirm)=>"
TYPED_KEY = (h.PHRASE + "\n" + h.PHRASE + "\n").encode()
INTERRUPTED = "Interrupted, quitting\n"
RUB_OUT_WARNING = "Warning: Unable to rub out incomplete output file %s\n"


class Running:
    """The binary started in the background, its message stream collected by a
    thread, so that the test can act at a point the messages show."""

    def __init__(self, args, cwd, stdin=subprocess.DEVNULL, env=None, preexec=None):
        self.proc = subprocess.Popen([h.BIN, *args], cwd=cwd, stdin=stdin,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=env, preexec_fn=preexec or h._child_setup())
        self.err = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        while True:
            data = os.read(self.proc.stderr.fileno(), 65536)
            if not data:
                return
            with self.lock:
                self.err += data

    def wait_for(self, text, timeout=30):
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                if text.encode() in self.err:
                    return
            if self.proc.poll() is not None and not self.reader.is_alive():
                raise AssertionError("exited %r before %r: %r"
                                     % (self.proc.returncode, text, self.err[-300:]))
            if time.monotonic() > end:
                raise AssertionError("no %r in %r" % (text, self.err[-300:]))
            time.sleep(0.02)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("still running: %r" % self.err[-300:])
        self.reader.join(timeout=10)
        self.proc.stderr.close()
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            self.proc.stdin.close()
        return h.Result(self.proc.returncode, self.err.decode("latin-1"))


def wait_until(condition, what, timeout=30):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class NamesCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillane-names-")
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(data)
        os.chmod(self.path(name), mode)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def clean(self):
        for entry in os.listdir(self.dir):
            full = self.path(entry)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            else:
                os.remove(full)

    def encrypt(self, plain, name):
        self.write("plain.tmp", plain)
        r = h.run(["-e", "-p" + h.PHRASE, "plain.tmp", name], cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        os.remove(self.path("plain.tmp"))

    def expect_done(self, result, count, what):
        self.assertEqual(result.status, 0, result)
        self.assertTrue(result.err.endswith(" done, %d characters/bytes %s\n" % (count, what)),
                        result)

    def shell(self, script, stdin=b"", env=None, timeout=60):
        p = subprocess.run(["bash", "-c", script, h.BIN], cwd=self.dir, input=stdin,
                           capture_output=True, env=env, timeout=timeout,
                           preexec_fn=h._child_setup())
        return h.Result(p.returncode, p.stderr.decode("latin-1"))


class FifoWriter:
    """The writing end of a FIFO that the binary reads, opened without waiting for
    the reader (read-write), so the test decides when each byte arrives."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
            except BrokenPipeError:
                return
            view = view[n:]

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def feed_in_thread(writer, data):
    t = threading.Thread(target=writer.write, args=(data,), daemon=True)
    t.start()
    return t


# ---------------------------------------------------------------------------
# The output name re-pointed at the input while the key is typed


class SameFileAtWriting(NamesCase):
    def test_link_planted_during_the_dialogue(self):
        plain = h.pattern(100000)
        for mode in ("-e", "-d"):
            for kind in ("symbolic link", "hard link"):
                with self.subTest(mode=mode, link=kind):
                    self.clean()
                    if mode == "-e":
                        self.write("precious", plain)
                    else:
                        self.encrypt(plain, "precious")
                    before = self.read("precious")
                    run = Running([mode, "precious", "out"], self.dir, stdin=subprocess.PIPE)
                    run.wait_for(PROMPT)
                    if kind == "symbolic link":
                        os.symlink("precious", self.path("out"))
                    else:
                        os.link(self.path("precious"), self.path("out"))
                    run.send(TYPED_KEY)
                    run.proc.stdin.close()
                    r = run.finish()
                    h.expect_fatal(self, r, 348, "File names equal, precious out\n")
                    self.assertEqual(self.read("precious"), before, "the input was changed")


# ---------------------------------------------------------------------------
# The rub-out and the removal of an empty result reach the file that was written


class RubOutFollowsTheFile(NamesCase):
    def start_decrypting(self, plain_bytes):
        """-d from a FIFO into out, with the first part of the ciphertext sent and
        some plaintext already in out; returns the run, the writer and the rest."""
        self.encrypt(h.pattern(plain_bytes), "c.qln")
        cipher = self.read("c.qln")
        os.mkfifo(self.path("fifo"))
        run = Running(["-d", "-p" + h.PHRASE, "fifo", "out"], self.dir)
        writer = FifoWriter(self.path("fifo"))
        first = min(len(cipher), 300000)
        feed_in_thread(writer, cipher[:first]).join(timeout=30)
        return run, writer, cipher[first:]

    def reuse_name(self, how):
        os.rename(self.path("out"), self.path("out.moved"))
        if how == "symbolic link":
            os.symlink("victim", self.path("out"))
        elif how == "hard link":
            os.link(self.path("victim"), self.path("out"))
        else:  # another file renamed onto the name: its only name
            os.rename(self.path("victim"), self.path("out"))

    def test_interrupt_after_the_name_was_reused(self):
        victim = b"".join(b"%d\n" % i for i in range(1000))
        for how in ("symbolic link", "hard link", "renamed onto it"):
            with self.subTest(name_now=how):
                self.clean()
                self.write("victim", victim)
                run, writer, rest = self.start_decrypting(400000)
                wait_until(lambda: os.path.getsize(self.path("out")) > 0, "plaintext in out")
                self.reuse_name(how)
                run.proc.send_signal(signal.SIGTERM)
                feed_in_thread(writer, rest)
                writer_closer = threading.Timer(1.0, writer.close)
                writer_closer.start()
                r = run.finish()
                writer_closer.join()
                h.expect_fatal(self, r, 600, INTERRUPTED)
                self.assertEqual(self.read("out"), victim, "the file now at the name was touched")
                if how == "symbolic link":
                    self.assertTrue(os.path.islink(self.path("out")))
                if how != "renamed onto it":
                    self.assertEqual(self.read("victim"), victim)
                moved = self.read("out.moved")
                self.assertGreater(len(moved), 0)
                self.assertEqual(moved.count(0), len(moved), "the written file was not rubbed out")

    def test_empty_result_after_the_name_was_reused(self):
        victim = b"the only copy of another file\n"
        for how in ("symbolic link", "renamed onto it"):
            with self.subTest(name_now=how):
                self.clean()
                self.write("victim", victim)
                os.mkfifo(self.path("fifo"))
                run = Running(["-d", "-p" + h.PHRASE, "fifo", "out"], self.dir)
                writer = FifoWriter(self.path("fifo"))
                run.wait_for("Decrypting from fifo to out\n")
                self.reuse_name(how)
                writer.write(b"12345678")  # a vector and nothing after it
                writer.close()
                r = run.finish()
                self.expect_done(r, 0, "decrypted")
                self.assertEqual(self.read("out"), victim, "the file now at the name was removed")
                self.assertEqual(self.read("out.moved"), b"")


# ---------------------------------------------------------------------------
# Standard input and output named as files


def private_dev_prefix():
    """A shell prefix that runs a command with a /dev of its own (a tmpfs in a
    private mount namespace) holding stdin, stdout, fd and null, so that a broken
    build that removes what it is handed cannot take the system's /dev/stdout.
    None where no mount namespace can be made."""
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    return ("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs /dev && "
            "ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin && "
            "ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr && "
            "mknod -m 666 /dev/null c 1 3 && "
            "exec \"$@\"' - ")


class StandardStreams(NamesCase):
    INPUT_NAMES = ("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")
    # /dev/stdout itself only in a /dev of the test's own (private_dev_prefix).
    OUTPUT_NAMES = ("/dev/fd/1", "/proc/self/fd/1")

    def run_with_stdin(self, args, data, source):
        if source == "pipe":
            return h.run(args, cwd=self.dir, stdin=data)
        self.write("stdin.bin", data)
        with open(self.path("stdin.bin"), "rb") as f:
            p = subprocess.run([h.BIN, *args], cwd=self.dir, stdin=f, capture_output=True,
                               timeout=60, preexec_fn=h._child_setup())
        return h.Result(p.returncode, p.stderr.decode("latin-1"))

    def test_input_is_standard_input_after_the_dialogue(self):
        # The dialogue reads ahead of the key lines; every byte after them is data.
        plain = h.pattern(100003)
        for name in self.INPUT_NAMES:
            for source in ("pipe", "regular file"):
                with self.subTest(name=name, stdin=source):
                    self.clean()
                    r = self.run_with_stdin(["-e", name, "out.qln"], TYPED_KEY + plain, source)
                    self.expect_done(r, len(plain), "encrypted")
                    self.assertEqual(h.decrypt(self.read("out.qln"), h.phrase_key()), plain)

                    r = self.run_with_stdin(["-d", name, "back"], TYPED_KEY + self.read("out.qln"),
                                            source)
                    self.expect_done(r, len(plain), "decrypted")
                    self.assertEqual(self.read("back"), plain)

    def test_screen_from_standard_input_does_not_page(self):
        # Keystrokes would come from the stream that carries the ciphertext.
        lines = b"".join(b"line %d of the text\n" % i for i in range(60))
        self.encrypt(lines, "c.qln")
        for source in ("pipe", "regular file"):
            with self.subTest(stdin=source):
                r = self.run_with_stdin(["-ds", "-l=5", "-p" + h.PHRASE, "/dev/stdin"],
                                        self.read("c.qln"), source)
                self.expect_done(r, len(lines), "decrypted")
                self.assertNotIn("-- More --", r.err)
                self.assertIn(lines.replace(b"\n", b"\r\n").decode(), r.err)

    def test_output_is_standard_output(self):
        plain = h.pattern(70001)
        self.encrypt(plain, "x.qln")
        cases = [(name, redirect) for name in self.OUTPUT_NAMES
                 for redirect in ("> cap", ">> cap", "| cat > cap")]
        prefix = private_dev_prefix()
        if prefix is not None:
            cases += [("/dev/stdout", "> cap"), ("/dev/stdout", ">> cap")]
        for name, redirect in cases:
            with self.subTest(name=name, redirect=redirect):
                if os.path.exists(self.path("cap")):
                    os.remove(self.path("cap"))
                if redirect.startswith(">>"):
                    self.write("cap", b"kept\n")
                run = (prefix if name == "/dev/stdout" else "") + '"$0"'
                r = self.shell('{ echo before; %s -d -p"%s" x.qln %s; echo after; } %s'
                               % (run, h.PHRASE, name, redirect))
                self.assertEqual(r.status, 0, r)
                kept = b"kept\n" if redirect.startswith(">>") else b""
                self.assertEqual(self.read("cap"), kept + b"before\n" + plain + b"after\n")
        if prefix is None:
            print("/dev/stdout by that name: no mount namespace here, skipped",
                  file=sys.stderr)

    def test_standard_output_is_rubbed_out_and_cut_back(self):
        # An error after plaintext went to a regular file on standard output: what
        # was there before stays, our bytes are overwritten and taken away again,
        # and the name (a link of the system's) is never removed.
        plain = h.pattern(300000)
        self.encrypt(plain, "x.qln")
        env = h.fault_env(read_path=self.path("x.qln"), read_at=200000)
        for name in self.OUTPUT_NAMES:
            for redirect in ("> cap", ">> cap"):
                with self.subTest(name=name, redirect=redirect):
                    self.write("cap", b"kept\n")
                    r = self.shell('{ echo before; "$0" -d -p"%s" x.qln %s; echo after; } %s'
                                   % (h.PHRASE, name, redirect), env=env)
                    self.assertIn(h.error_line(536, "Error reading from x.qln\n"), r.err)
                    self.assertNotIn("Warning", r.err)
                    kept = b"kept\n" if redirect.startswith(">>") else b""
                    self.assertEqual(self.read("cap"), kept + b"before\nafter\n")

    def test_messages_in_the_same_file_are_kept(self):
        # With the messages in the same file, the plaintext is overwritten where it
        # lies and nothing before or after it is lost.
        plain = h.pattern(300000)
        self.encrypt(plain, "x.qln")
        env = h.fault_env(read_path=self.path("x.qln"), read_at=200000)
        r = self.shell('{ echo before; "$0" -d -p"%s" x.qln /dev/fd/1; } > cap 2>&1'
                       % h.PHRASE, env=env)
        self.assertEqual(r.status, 1, r)
        cap = self.read("cap")
        self.assertTrue(cap.startswith(b"before\n"), cap[:100])
        self.assertIn(b"Decrypting from x.qln to /dev/fd/1\n", cap)
        self.assertTrue(cap.endswith(h.error_line(536, "Error reading from x.qln\n").encode()),
                        cap[-200:])
        self.assertNotIn(plain[:64], cap, "plaintext left")
        self.assertNotIn(plain[65536:65536 + 64], cap, "plaintext left")

    def test_a_stream_closed_at_start_is_not_there(self):
        # quillane -e notes.txt /dev/stdout >&- && rm notes.txt: the descriptor is
        # kept busy with /dev/null, but its names lead nowhere. An input gets the
        # access test's error (before the key), an output its open's error; exit
        # 1, no output made, nothing written but the messages (strace, where it
        # runs, sees every write go to descriptor 2).
        plain = h.pattern(1000)
        self.write("notes.txt", plain)
        self.encrypt(plain, "in.qln")
        os.symlink("/dev/fd/1", self.path("out-link"))
        os.symlink("/dev/fd/0", self.path("in-link"))
        os.symlink("/dev/fd/2", self.path("err-link"))
        os.symlink("/dev/fd", self.path("fds"))
        prefix = private_dev_prefix()
        outputs = {1: ["/dev/fd/1", "/proc/self/fd/1", "out-link", "fds/1"],
                   2: ["/dev/fd/2", "/proc/self/fd/2", "err-link"]}
        inputs = ["/dev/fd/0", "/proc/self/fd/0", "in-link", "fds/0"]
        if prefix is not None:
            outputs[1].append("/dev/stdout")
            outputs[2].append("/dev/stderr")
            inputs.append("/dev/stdin")
        else:
            print("/dev/stdout, /dev/stderr, /dev/stdin by those names: no mount namespace "
                  "here, skipped", file=sys.stderr)
        cases = []
        for fd, names in outputs.items():
            for name in names:
                cases += [(fd, "-e", ["notes.txt", name], 483, "Can't open %s for writing?\n"),
                          (fd, "-d", ["in.qln", name], 483, "Can't open %s for writing?\n"),
                          (fd, "-ek", [name], 458, "Can't open %s for writing?\n"),
                          (fd, "-eo", [name], 343, "No file or no read/write access, %s\n")]
        for name in inputs:
            cases += [(0, "-e", [name, "out.qln"], 346, "No file or no read access, %s\n"),
                      (0, "-d", [name, "out.bin"], 346, "No file or no read access, %s\n"),
                      (0, "-ds", [name], 339, "No file or no read access, %s\n"),
                      (0, "-eo", [name], 343, "No file or no read/write access, %s\n")]
        # Not under the sanitizers, whose leak checker stops a traced process.
        traced = not h.SANITIZED and shutil.which("strace") is not None and subprocess.run(
            ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0
        before = sorted(os.listdir(self.dir))
        for fd, mode, names, line, message in cases:
            name = names[-1] if fd else names[0]
            with self.subTest(mode=mode, name=name, closed=fd):
                run = (prefix if name.startswith("/dev/std") else "") + '"$0"'
                if traced:
                    run = 'strace -f -qq -e trace=write,pwrite64,writev -e signal=none -o trace ' + run
                # Typed text for -ek, were it asked for; the key on the command line.
                r = self.shell("%s %s -k%s %s %d>&-" % (run, mode, h.KEY, " ".join(names), fd),
                               stdin=b"typed text\n\n")
                self.assertEqual(r.status, 1, r)
                self.assertNotIn(" done, ", r.err)
                if fd != 2:
                    self.assertTrue(r.err.endswith(h.error_line(line, message % name)), r)
                self.assertEqual(self.read("notes.txt"), plain)
                if traced:
                    with open(self.path("trace")) as f:
                        writes = [l for l in f if re.match(r"\d+ +(write|pwrite64|writev)\(", l)]
                    os.remove(self.path("trace"))
                    for call in writes:
                        self.assertRegex(call, r"^\d+ +\w+\(2, ", "written elsewhere: " + call)
                self.assertEqual(sorted(os.listdir(self.dir)), before, "an output was made")

    def test_empty_result_on_standard_output_is_taken_back(self):
        self.write("empty", b"")
        for name in self.OUTPUT_NAMES:
            with self.subTest(name=name):
                r = self.shell('{ echo before; "$0" -e -p"%s" empty %s; echo after; } > cap'
                               % (h.PHRASE, name))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(self.read("cap"), b"before\nafter\n")


class SharedStandardOutput(NamesCase):
    """{ quillane -d big.qln /dev/stdout ... & echo ...; } >> ex: standard output is
    a regular file that another writer writes to while the run does, so the run's
    bytes lie in pieces with the other writer's lines between them. A run that
    stops on an error (here a file size limit) overwrites every piece of its own,
    and only those: the other writer's lines are all there, intact and in order,
    and of the run's bytes nothing is left but the overwriting zeros (its last
    piece cut off when it ends the file). No warning: every piece was found, by
    the file's end for an appending description, by its offset (and, when the
    other writer's line came between the look and the write, by reading the
    piece back) for a shared one. The run's writes are slowed down by the
    interposer, so that the other writer's lines fall between them."""

    def test_every_piece_of_ours_is_overwritten_and_only_those(self):
        plain = h.pattern(12 * 262144 + 5)
        self.encrypt(plain, "x.qln")
        env = h.fault_env(self.path("ex"), delay_us=60000)
        env["QFAULT_DELAY_ABOVE"] = "65536"  # the pass's writes, not the rub-out's
        for redirect in (">>", ">"):
            with self.subTest(redirect=redirect):
                self.write("ex", b"before\n")
                flags = os.O_WRONLY | (os.O_APPEND if redirect == ">>" else 0)
                fd = os.open(self.path("ex"), flags)
                os.lseek(fd, 0, os.SEEK_END)
                proc = subprocess.Popen([h.BIN, "-d", "-p" + h.PHRASE, "x.qln", "/dev/fd/1"],
                                        cwd=self.dir, stdin=subprocess.DEVNULL, stdout=fd,
                                        stderr=subprocess.PIPE, env=env,
                                        preexec_fn=h._child_setup(fsize=2 * 1024 * 1024))
                lines = []
                while proc.poll() is None:
                    # The other writer, on the same open file (the shell's).
                    line = b"INTERLEAVED %d\n" % len(lines)
                    os.write(fd, line)
                    lines.append(line)
                    time.sleep(0.025)
                os.close(fd)
                err = proc.stderr.read().decode("latin-1")
                proc.stderr.close()
                r = h.Result(proc.returncode, err)
                h.expect_fatal(self, r, 540, "Error writing to /dev/fd/1\n")
                self.assertNotIn("Warning", r.err)
                data = self.read("ex")
                self.assertGreater(len(lines), 3, "the other writer came too late")
                self.assertGreater(data.count(b"\0" * 65536), 1, "no piece overwritten")
                # Without the zeros: what was there before, then the other writer's
                # lines; nothing of the run's plaintext, no line of the other's lost.
                self.assertEqual(data.replace(b"\0", b""), b"before\n" + b"".join(lines))
                self.assertNotIn(plain[:32], data)


    def test_a_shell_group_with_an_echo(self):
        # As a user meets it: the run in the background of a group whose output
        # appends to a file, an echo from the group while it writes, the run
        # stopped by a file size limit of its own. Whether the echo's line came
        # between two of its writes or after its last, the file ends up holding
        # what it held and the line, and of the run nothing but zeros.
        plain = b"".join(b"plaintext line %08d\n" % i for i in range(1200000))
        self.encrypt(plain, "x.qln")
        self.write("ex", b"before\n")
        r = self.shell('{ (ulimit -f 20000; exec "$0" -d -p"%s" x.qln /dev/fd/1) & sleep 0.01; '
                       'echo INTERLEAVED; wait $!; } >> ex' % h.PHRASE)
        h.expect_fatal(self, r, 540, "Error writing to /dev/fd/1\n")
        self.assertNotIn("Warning", r.err)
        self.assertEqual(self.read("ex").replace(b"\0", b""), b"before\nINTERLEAVED\n")


# ---------------------------------------------------------------------------
# Permissions of new outputs# ---------------------------------------------------------------------------
# Permissions of new outputs


class OutputModes(NamesCase):
    def run_umask(self, args, mask, stdin=b""):
        setup = h._child_setup()

        def preexec():
            setup()
            os.umask(mask)

        p = subprocess.run([h.BIN, *args], cwd=self.dir, input=stdin, capture_output=True,
                           timeout=60, preexec_fn=preexec)
        return h.Result(p.returncode, p.stderr.decode("latin-1"))

    def mode_of(self, name):
        return stat.S_IMODE(os.stat(self.path(name)).st_mode)

    def test_new_outputs(self):
        # (mode, input's permissions, umask, the new output's permissions)
        table = [("-e", 0o600, 0o022, 0o600), ("-e", 0o640, 0o022, 0o640),
                 ("-e", 0o666, 0o022, 0o644), ("-e", 0o644, 0o077, 0o600),
                 ("-e", 0o755, 0o000, 0o644), ("-e", 0o400, 0o022, 0o400),
                 ("-d", 0o600, 0o000, 0o600), ("-d", 0o664, 0o002, 0o664),
                 ("-ek", None, 0o000, 0o600), ("-ek", None, 0o022, 0o600),
                 ("-ek", None, 0o077, 0o600)]
        for mode, perm, mask, expected in table:
            with self.subTest(mode=mode, input=perm and oct(perm), umask=oct(mask)):
                self.clean()
                if mode == "-ek":
                    r = self.run_umask(["-ek", "-p" + h.PHRASE, "out"], mask, b"typed\n\n")
                else:
                    if mode == "-e":
                        self.write("in", b"some plaintext", 0o600)
                    else:
                        self.encrypt(b"some plaintext", "in")
                    os.chmod(self.path("in"), perm)
                    r = self.run_umask([mode, "-p" + h.PHRASE, "in", "out"], mask)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(oct(self.mode_of("out")), oct(expected))

    def test_existing_output_keeps_its_mode(self):
        self.write("in", b"some plaintext", 0o600)
        self.write("out", b"an older and longer content of the output", 0o604)
        r = self.run_umask(["-e", "-p" + h.PHRASE, "in", "out"], 0o077)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(oct(self.mode_of("out")), oct(0o604))
        self.assertEqual(h.decrypt(self.read("out"), h.phrase_key()), b"some plaintext")

    def test_in_place_keeps_mode_and_owner(self):
        plain = h.pattern(1000)
        self.write("file", plain, 0o640)
        os.chown(self.path("file"), 65534, 65534)
        r = self.run_umask(["-eo", "-p" + h.PHRASE, "file"], 0o077)
        self.assertEqual(r.status, 0, r)
        info = os.stat(self.path("file"))
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid),
                         (0o640, 65534, 65534))
        self.assertEqual(h.decrypt(self.read("file"), h.phrase_key()), plain)


# ---------------------------------------------------------------------------
# A directory as the input


class DirectoryInput(NamesCase):
    def test_refused_before_the_dialogue(self):
        table = [(["-e", "dir", "out"], 346, "No file or no read access, dir\n"),
                 (["-d", "dir", "out"], 346, "No file or no read access, dir\n"),
                 (["-ds", "dir"], 339, "No file or no read access, dir\n"),
                 (["-eo", "dir"], 343, "No file or no read/write access, dir\n"),
                 (["-e", "link", "out"], 346, "No file or no read access, link\n")]
        for args, line, message in table:
            with self.subTest(args=args):
                self.clean()
                os.mkdir(self.path("dir"))
                os.symlink("dir", self.path("link"))
                self.write("out", b"an existing output")
                r = h.run(args, cwd=self.dir, stdin=TYPED_KEY)
                h.expect_fatal(self, r, line, message.replace("dir\n", args[1] + "\n"))
                self.assertNotIn(PROMPT, r.err, "the key was asked for")
                self.assertEqual(self.read("out"), b"an existing output")


# ---------------------------------------------------------------------------
# Two runs at once


class TwoRuns(NamesCase):
    def expect_refused(self, args, line, message, stdin=b""):
        started = time.monotonic()
        r = h.run(args, cwd=self.dir, stdin=stdin, timeout=60)
        h.expect_fatal(self, r, line, message)
        return time.monotonic() - started

    def test_output_of_a_running_decryption_is_held(self):
        plain = h.pattern(20000)
        self.encrypt(plain, "x.qln")
        self.write("in", b"plaintext of the second run")
        os.mkfifo(self.path("fifo"))
        first = Running(["-d", "-p" + h.PHRASE, "fifo", "out"], self.dir)
        writer = FifoWriter(self.path("fifo"))
        first.wait_for("Decrypting from fifo to out\n")
        table = [(["-e", "-p" + h.PHRASE, "in", "out"], 483, "Can't open out for writing?\n", b""),
                 (["-d", "-p" + h.PHRASE, "x.qln", "out"], 483,
                  "Can't open out for writing?\n", b""),
                 (["-ek", "-p" + h.PHRASE, "out"], 458, "Can't open out for writing?\n",
                  b"typed\n\n"),
                 (["-eo", "-p" + h.PHRASE, "out"], 473, "Can't open out for update?\n", b""),
                 (["-d", "-p" + h.PHRASE, "out", "other"], 481,
                  "Can't open out for reading?\n", b""),
                 (["-ds", "-p" + h.PHRASE, "out"], 466, "Can't open out for reading?\n", b"")]
        for args, line, message, stdin in table:
            with self.subTest(args=args[:1] + args[2:]):
                self.expect_refused(args, line, message, stdin)
                self.assertFalse(os.path.exists(self.path("other")))
        writer.write(self.read("x.qln"))
        writer.close()
        r = first.finish()
        self.expect_done(r, len(plain), "decrypted")
        self.assertEqual(self.read("out"), plain)

    def test_input_of_a_running_encryption_is_held_shared(self):
        plain = h.pattern(20000)
        self.write("in", plain)
        self.encrypt(b"another plaintext", "x.qln")
        os.mkfifo(self.path("fifo"))
        # The first run holds its input while it waits for a reader of its output.
        first = Running(["-e", "-p" + h.PHRASE, "in", "fifo"], self.dir)
        wait_until(lambda: any(os.path.realpath(os.path.join("/proc/%d/fd" % first.proc.pid, fd))
                               == os.path.realpath(self.path("in"))
                               for fd in os.listdir("/proc/%d/fd" % first.proc.pid)),
                   "the first run to open its input")
        self.expect_refused(["-eo", "-p" + h.PHRASE, "in"], 473, "Can't open in for update?\n")
        self.expect_refused(["-d", "-p" + h.PHRASE, "x.qln", "in"], 483,
                            "Can't open in for writing?\n")
        self.assertEqual(self.read("in"), plain)
        # Another reader is welcome.
        r = h.run(["-e", "-p" + h.PHRASE, "in", "copy.qln"], cwd=self.dir)
        self.expect_done(r, len(plain), "encrypted")
        with open(self.path("fifo"), "rb") as f:
            cipher = f.read()
        r = first.finish()
        self.expect_done(r, len(plain), "encrypted")
        self.assertEqual(h.decrypt(cipher, h.phrase_key()), plain)

    def test_locks_held_by_another_process(self):
        plain = h.pattern(5000)
        table = [(True, ["-eo", "-p" + h.PHRASE, "file"], 473, "Can't open file for update?\n"),
                 (True, ["-e", "-p" + h.PHRASE, "file", "out"], 481,
                  "Can't open file for reading?\n"),
                 (False, ["-eo", "-p" + h.PHRASE, "file"], 473, "Can't open file for update?\n"),
                 (False, ["-e", "-p" + h.PHRASE, "in", "file"], 483,
                  "Can't open file for writing?\n")]
        for exclusive, args, line, message in table:
            with self.subTest(exclusive=exclusive, args=args[:1] + args[2:]):
                self.clean()
                self.write("file", plain)
                self.write("in", b"input")
                held = h.HeldLocks(self.path("file"), exclusive)
                try:
                    self.expect_refused(args, line, message)
                finally:
                    held.release()
                self.assertEqual(self.read("file"), plain, "the held file was changed")
                self.assertFalse(os.path.exists(self.path("out")))
        # A shared hold lets another reader in.
        self.write("file", plain)
        held = h.HeldLocks(self.path("file"), False)
        try:
            r = h.run(["-e", "-p" + h.PHRASE, "file", "out"], cwd=self.dir)
        finally:
            held.release()
        self.expect_done(r, len(plain), "encrypted")

    def test_devices_are_never_locked(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a device node")
        self.encrypt(h.pattern(3000), "x.qln")
        os.mknod(self.path("null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mkfifo(self.path("fifo"))
        first = Running(["-d", "-p" + h.PHRASE, "fifo", "null"], self.dir)
        writer = FifoWriter(self.path("fifo"))
        first.wait_for("Decrypting from fifo to null\n")
        r = h.run(["-d", "-p" + h.PHRASE, "x.qln", "null"], cwd=self.dir)
        self.expect_done(r, 3000, "decrypted")
        writer.write(self.read("x.qln"))
        writer.close()
        self.expect_done(first.finish(), 3000, "decrypted")


# ---------------------------------------------------------------------------
# A rub-out that cannot overwrite says so


class RubOutThatFails(NamesCase):
    def test_file_size_limit_lowered_during_the_run(self):
        # Another process lowers the run's file size limit below what was written:
        # the rub-out's overwrite fails past it, which the warning says, once.
        self.encrypt(h.pattern(400000), "c.qln")
        cipher = self.read("c.qln")
        os.mkfifo(self.path("fifo"))
        run = Running(["-d", "-p" + h.PHRASE, "fifo", "out"], self.dir)
        writer = FifoWriter(self.path("fifo"))
        feed_in_thread(writer, cipher[:300000]).join(timeout=30)
        wait_until(lambda: os.path.getsize(self.path("out")) >= 65536, "plaintext in out")
        resource.prlimit(run.proc.pid, resource.RLIMIT_FSIZE, (4096, 4096))
        run.proc.send_signal(signal.SIGTERM)
        writer.close()
        r = run.finish()
        self.assertEqual(r.status, 1, r)
        self.assertNotIn(" done, ", r.err)
        warning = RUB_OUT_WARNING % "out"
        self.assertTrue(r.err.endswith(warning), r)
        self.assertEqual(r.err.count("Warning"), 1, r)
        self.assertFalse(os.path.exists(self.path("out")), "the file was not removed")

    def test_full_copy_on_write_file_system(self):
        # btrfs writes every overwritten block anew: with the disk full, the pass
        # stops at the failed write and no overwrite of what it wrote can land.
        if shutil.which("mkfs.btrfs") is None:
            self.skipTest("mkfs.btrfs is not installed")
        image = self.path("b.img")
        mount = self.path("m")
        os.mkdir(mount)
        with open(image, "wb") as f:
            f.truncate(120 * 1024 * 1024)
        p = subprocess.run(["mkfs.btrfs", "-q", image], capture_output=True)
        if p.returncode != 0:
            self.skipTest("mkfs.btrfs failed: " + p.stderr.decode().strip())
        p = subprocess.run(["mount", "-o", "loop", image, mount], capture_output=True)
        if p.returncode != 0:
            self.skipTest("cannot mount a loop image here: " + p.stderr.decode().strip())
        try:
            self.encrypt(h.pattern(3000000), "c.qln")
            # Full but for one MiB, which the pass fills with plaintext.
            spare = os.path.join(mount, "spare")
            with open(spare, "wb") as f:
                f.write(b"\x55" * (1 << 20))
            subprocess.run(["sync"])
            with open(os.path.join(mount, "fill"), "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\xAA" * 65536)
                except OSError:
                    pass
            os.remove(spare)
            subprocess.run(["sync"])
            r = h.run(["-d", "-p" + h.PHRASE, "c.qln", "m/out"], cwd=self.dir)
            h.expect_fatal_then_warning(self, r, 540, "Error writing to m/out\n", "m/out")
            self.assertFalse(os.path.exists(os.path.join(mount, "out")), "the output was left")
        finally:
            subprocess.run(["umount", mount], capture_output=True)

if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
