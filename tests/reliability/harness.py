"""Running the built binary from outside, for the reliability tests: plain runs
with faults set up around them (a file size limit, an interposer, another user)
and runs on a pseudo-terminal with the messages read apart.

It builds on the end-to-end tests' support (tests/e2e/e2e_support.py), which
holds the one way of running the binary and the one independent Blowfish
(OpenSSL's libcrypto) that every Python test reads encrypted files with; the names
here stay as the reliability tests know them."""

import concurrent.futures
import fcntl
import os
import re
import select
import struct
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support as e2e  # noqa: E402

BIN = e2e.BIN
FAULT_LIB = os.environ.get("QUILLANE_FAULT_LIB", "")
SANITIZED = e2e.SANITIZED
# Built with the Linux-only calls switched off: in place, the whole file must fit
# in the free space, since the kind of file system cannot be told.
PORTABLE = os.environ.get("QUILLANE_PORTABLE", "0") == "1"
NAME = e2e.NAME  # the program name every fatal message starts with

# The block source reads its input in chunks of this many bytes: in place, a read
# that fails in the first one fails before anything is written.
CHUNK_BYTES = e2e.build_constant("block_source_chunk_bytes")
# A stream's buffer: writes larger than this go straight to the file (the passes'
# bulk writes, a chunk each), smaller ones through the buffer.
STREAM_BUFFER_BYTES = e2e.build_constant("stream_buffer_bytes")

PHRASE = "a reliability pass-phrase of forty chars"
KEY = "keyof16charsABCD"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def require_binary():
    if not os.access(BIN, os.X_OK):
        print("QUILLANE_BIN is not set to the built binary", file=sys.stderr)
        sys.exit(2)


def require_tool_on_plain_binary(tool):
    """Skips the whole script (CTest's skip code 77) when tool is missing or the
    binary is built with sanitizers, whose shadow memory the tool cannot work under."""
    if shutil.which(tool) is None:
        print("%s is not installed: skipped" % tool, file=sys.stderr)
        sys.exit(77)
    if SANITIZED:
        print("the binary is built with sanitizers: skipped", file=sys.stderr)
        sys.exit(77)


error_line = e2e.fatal


def pattern(n, seed=1):
    """n bytes that differ from block to block (no two cipher blocks alike)."""
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


class Result:
    def __init__(self, status, err, console=b""):
        self.status = status
        self.err = err  # the message stream, decoded
        self.console = console  # what reached the terminal (pty runs)

    def __repr__(self):
        return "status %r, messages %r" % (self.status, self.err[-400:])


def _child_setup(fsize=None, xfsz_ignored=True):
    def setup():
        # Whoever started the tests may ignore these (nohup, CI): the binary keeps
        # an ignored signal ignored, so give it the defaults.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(s, signal.SIG_DFL)
        if fsize is not None:
            import resource

            # Ignored, a write past the limit fails with EFBIG; by default, as in a
            # shell after ulimit -f, the signal is sent.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN if xfsz_ignored else signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    return setup


def fault_env(path=None, write_at=None, close=False, delay_us=None, read_path=None,
              read_at=None, again_path=None, failures=None):
    env = dict(os.environ)
    if path is None and read_path is None and again_path is None:
        return env
    if again_path is not None:
        # As /proc/self/fd shows it: a path, "pipe:[inode]", a terminal's name.
        env["QFAULT_AGAIN_PATH"] = again_path
    if read_path is not None:
        env["QFAULT_READ_PATH"] = os.path.realpath(read_path)
        env["QFAULT_READ_AT"] = str(read_at)
    if path is None:
        path = "/nonexistent"
    env["LD_PRELOAD"] = FAULT_LIB
    # A sanitized binary whose run-time is not first in the library list would
    # refuse to start; the interposer only wraps a few calls.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    env["QFAULT_PATH"] = os.path.realpath(path)
    if write_at is not None:
        env["QFAULT_WRITE_AT"] = str(write_at)
    if failures is not None:
        env["QFAULT_FAILURES"] = str(failures)
    if close:
        env["QFAULT_CLOSE"] = "1"
    if delay_us is not None:
        env["QFAULT_DELAY_US"] = str(delay_us)
    return env


def run(args, cwd, stdin=b"", env=None, fsize=None, user=None, timeout=60, xfsz_ignored=True):
    """The binary started by its full path (so that is its argv[0])."""
    r = e2e.run(args, stdin=stdin, cwd=cwd, argv0=BIN, as_nobody=user == "nobody",
                preexec_fn=_child_setup(fsize, xfsz_ignored), env=env, timeout=timeout)
    return Result(r.status, r.err)


def stty(fd):
    return subprocess.run(["stty", "-a"], stdin=fd, capture_output=True,
                          check=True).stdout.decode()


def on_new_terminal(args, cwd, on_data, env=None, size=None, raw=False, controlling=False,
                    timeout=60):
    """Runs the binary with a new pseudo-terminal as standard input, output and
    error, reads all it shows, and returns (status, every byte shown).
    on_data(proc, master, shown) is called after each read, shown being every byte
    so far. size: the (rows, cols) the terminal tells. raw: output processing and
    echo off, so the bytes read are those the binary wrote. controlling: the
    terminal is the run's controlling terminal, the run in its foreground."""
    import termios

    master, slave = os.openpty()
    if raw:
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    if size is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
    defaults = _child_setup()

    def setup():
        defaults()
        if controlling:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([BIN, *args], cwd=cwd, env=env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True, preexec_fn=setup)
    os.close(slave)
    shown = b""
    end = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > end:
                raise AssertionError("still running: %r" % shown[-300:])
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""  # every descriptor of the terminal is closed
                if not data:
                    break
                shown += data
                on_data(proc, master, shown)
            elif proc.poll() is not None:
                break  # ended, and something else holds the terminal
            # Once the process has ended, what it wrote may still be on its way to
            # this side: the read that finds the terminal closed (EIO) ends the loop.
        status = proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    return status, shown


class PtyRun:
    """The binary with a pseudo-terminal as its standard input and output and a
    pipe as its message stream, so prompts and terminal output are read apart."""

    def __init__(self, args, cwd, env=None, stdin=None):
        self.master, self.slave = os.openpty()
        if callable(env):  # an environment made for the terminal's name
            env = env(os.ttyname(self.slave))
        self.stty_before = stty(self.slave)
        self.proc = subprocess.Popen([BIN, *args], cwd=cwd, env=env,
                                     stdin=self.slave if stdin is None else stdin,
                                     stdout=self.slave, stderr=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=_child_setup())
        self.err = b""
        self.console = b""

    def _pump(self, timeout):
        fds = [self.master]
        if self.proc.stderr is not None and not self.proc.stderr.closed:
            fds.append(self.proc.stderr.fileno())
        ready, _, _ = select.select(fds, [], [], timeout)
        got = False
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if fd == self.master:
                self.console += data
            elif data:
                self.err += data
            else:
                self.proc.stderr.close()
            got = got or bool(data)
        return got

    def wait_for(self, text, timeout=10):
        end = time.monotonic() + timeout
        while text.encode() not in self.err:
            if time.monotonic() > end:
                raise AssertionError("no %r in %r" % (text, self.err[-300:]))
            if not self._pump(0.05) and self.proc.poll() is not None:
                self._pump(0)
                if text.encode() not in self.err:
                    raise AssertionError("exited %r before %r: %r"
                                         % (self.proc.returncode, text, self.err[-300:]))

    def type(self, text):
        os.write(self.master, text.encode() if isinstance(text, str) else text)

    def close_messages(self):
        """The reader of the message stream goes away, as a pager or head does."""
        self.proc.stderr.close()

    def signal(self, number):
        os.kill(self.proc.pid, number)

    def finish(self, timeout=30):
        end = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > end:
                self.proc.kill()
                raise AssertionError("still running: %r" % self.err[-300:])
            self._pump(0.05)
        while self._pump(0.05):
            pass
        self.stty_after = stty(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return Result(self.proc.returncode, self.err.decode("latin-1"), self.console)


def phrase_key(phrase=PHRASE):
    return e2e.passphrase_key(phrase)


def decrypt(data, key):
    """Plaintext of an encrypted file by the independent Blowfish; b"" for a file
    too short to hold a vector."""
    return e2e.open_file(key, data)[0] if len(data) >= 8 else b""


def expect_fatal(test, result, line, message):
    """Status 1, the message with its line number as the last line, no completion line."""
    test.assertEqual(result.status, 1, result)
    test.assertTrue(result.err.endswith(error_line(line, message)), result)
    test.assertNotIn(" done, ", result.err, result)


def expect_fatal_then_warning(test, result, line, message, name):
    """As expect_fatal, with the rub-out's one warning after the message: the
    incomplete output could not be overwritten whole."""
    test.assertEqual(result.status, 1, result)
    warning = "Warning: Unable to rub out incomplete output file %s\n" % name
    test.assertTrue(result.err.endswith(error_line(line, message) + warning), result)
    test.assertEqual(result.err.count("Warning"), 1, result)
    test.assertNotIn(" done, ", result.err, result)


def expect_fatal_put_back(test, result, line, message, name):
    """As expect_fatal, with the line that says the file encrypted in place was put
    back as it was after the message."""
    test.assertEqual(result.status, 1, result)
    test.assertTrue(result.err.endswith(error_line(line, message) +
                                        "%s put back as it was\n" % name), result)
    test.assertNotIn("Warning", result.err, result)
    test.assertNotIn(" done, ", result.err, result)


def check_left_in_part(test, result, data, plain):
    """The messages after a way back that failed too say what the file holds:
    decrypting its first bytes gives the file's first bytes, a few (at most 15) are
    lost, the rest is as it was; or, where decrypting it back stopped half way,
    which bytes are not as they were (all others are). Each statement is checked
    against data, the file as left, and plain, the file as it was."""
    err = result.err
    marker = "Warning: Unable to put "
    test.assertIn(marker, err, result)
    lines = err[err.index(marker):].splitlines()[1:]
    m = re.fullmatch(r"Bytes (\d+) to (\d+) of it are not as they were", lines[0]) if lines else None
    if m:
        test.assertEqual(len(lines), 1, result)
        first, last = int(m.group(1)), int(m.group(2))
        test.assertEqual(data[:first], plain[:first], "not as it was before byte %d" % first)
        test.assertEqual(data[last + 1:len(plain)], plain[last + 1:], "not as it was after")
        return
    prefix = decrypted = 0
    intact = len(plain)
    for text in lines:
        m = re.fullmatch(r"Decrypted, its first (\d+) bytes give its first (\d+)", text)
        if m:
            prefix, decrypted = int(m.group(1)), int(m.group(2))
            continue
        m = re.fullmatch(r"Bytes (\d+) to (\d+) of it are lost", text)
        if m:
            test.assertEqual(int(m.group(1)), decrypted, result)
            intact = int(m.group(2)) + 1
            continue
        m = re.fullmatch(r"Bytes (\d+) to (\d+) of it are as they were", text)
        if m:
            test.assertEqual(int(m.group(1)), intact, result)
            test.assertEqual(int(m.group(2)), len(plain) - 1, result)
            test.assertEqual(data[intact:len(plain)], plain[intact:], "not as it was")
            continue
        test.fail("unexpected line %r: %r" % (text, result))
    test.assertLessEqual(intact - decrypted, 15, result)
    if prefix:
        test.assertEqual(decrypt(data[:prefix], phrase_key())[:decrypted],
                         plain[:decrypted], "the encrypted part does not decrypt to the file")


class HeldLocks:
    """Locks of another run on a file, taken by the test on descriptions of its
    own: an open-file-description lock and a flock, so that a build with either
    kind meets one of them. Released by release()."""

    def __init__(self, path, exclusive):
        self.fds = [os.open(path, os.O_RDWR if exclusive else os.O_RDONLY) for _ in range(2)]
        kind = fcntl.F_WRLCK if exclusive else fcntl.F_RDLCK
        record = struct.pack("hhqqi", kind, 0, 0, 0, 0)
        fcntl.fcntl(self.fds[0], fcntl.F_OFD_SETLK, record)
        fcntl.flock(self.fds[1], (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)

    def release(self):
        for fd in self.fds:
            os.close(fd)


def parallel(test, cases, body, workers=6):
    """Runs body(case) for each (name, case) side by side; reports each as a subtest."""
    def attempt(case):
        try:
            body(case)
            return None
        except Exception as e:  # noqa: BLE001 - reported below, in order
            return e
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        outcomes = list(pool.map(lambda c: attempt(c[1]), cases))
    for (name, _), outcome in zip(cases, outcomes):
        with test.subTest(case=name):
            if outcome is not None:
                raise outcome


class Scratch:
    """A scratch directory, removed on close."""

    def __init__(self, prefix="quillane-reliability-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def names(self):
        return sorted(os.listdir(self.dir))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
