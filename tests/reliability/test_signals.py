"""Signals a user or the system can send, from outside the built binary:

- job control at every console read (Ctrl-Z, fg), under an interactive bash and
  an interactive dash on a pseudo-terminal: the shell gets its terminal back while
  the run is stopped, and nothing typed after fg is echoed in clear;
- every catchable signal whose default action ends a process: at a prompt and in
  a pass it ends the run as an interrupt (600, terminal restored, the incomplete
  output rubbed out); during the in-place pass it waits until the file is whole;
  one ignored when the run starts stays ignored; a soft CPU time limit too;
- core dumps: none is written, whatever signal ends the run;
- a read, write or open that blocks (FIFO, a pipe that sends nothing, a terminal)
  ends within a short time of the signal; -eo refuses what is not a regular file;
- standard streams in non-blocking mode: a write or read that would block waits;
- a small stack limit: every mode and the error path run under it.

Cases of one table run side by side (each in its own scratch directory), so
that the suite stays short on a small machine."""

import fcntl
import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

pexpect = h.e2e.pexpect  # None when it is missing

INTERRUPTED = "Interrupted, quitting\n"
KEY = "keyof16charsABCD"
KEY_BYTES = KEY.encode()
# Generous: a loaded machine may take a while to schedule anything; the delays
# measured are reported, and only a run that stays blocked fails.
PROMPT_BOUND = 5.0

# Every catchable signal whose default action ends the process and that comes
# from outside: the terminal, kill, timers, resource limits. SIGSEGV, SIGBUS,
# SIGFPE, SIGILL, SIGABRT, SIGTRAP and SIGSYS are left to their defaults: a
# fault of the program, abort(), a debugger or a system call filter raise them.
# The real-time signals from both ends of their range.
ENDING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                  signal.SIGXCPU, signal.SIGPWR, getattr(signal, "SIGSTKFLT", 16), signal.SIGIO,
                  signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX - 1, signal.SIGRTMAX]
# Signals that end a process with a core dump by default and are not caught.
DUMPING_SIGNALS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT,
                   signal.SIGTRAP, signal.SIGSYS]
MEASURED = {}


# A pass that writes its output in 16 chunks (the passes' bulk writes), each
# write delayed by the interposer: the signal, sent once the first chunk is out,
# comes about a second and a half before the end, however loaded the machine.
# Writes no larger than a stream's buffer (those of the rub-out) go at full speed.
CHUNK_BYTES = h.CHUNK_BYTES
SLOW_PASS_BYTES = 16 * CHUNK_BYTES
SLOW_WRITE_US = 100000


def slow_pass_env(path):
    env = h.fault_env(path, delay_us=SLOW_WRITE_US)
    env["QFAULT_DELAY_ABOVE"] = str(h.STREAM_BUFFER_BYTES)
    return env


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "SIGRTMIN+%d" % (number - signal.SIGRTMIN)


parallel = h.parallel


class Scratch(h.Scratch):
    def __init__(self):
        super().__init__("quillane-signals-")


class ScratchCase(unittest.TestCase):
    def scratch(self):
        s = Scratch()
        self.addCleanup(s.close)
        return s


def encrypt_to(scratch, plain, name, key=KEY):
    scratch.write("plain.tmp", plain)
    r = h.run(["-e", "-k" + key, "plain.tmp", name], cwd=scratch.dir)
    assert r.status == 0, r
    os.remove(scratch.path("plain.tmp"))


def wait_until(condition, what, timeout=20):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("no " + what)
        time.sleep(0.005)


def decrypts_to(data, plain, key=KEY_BYTES):
    return h.decrypt(data, key) == plain


# ---------------------------------------------------------------------------
# Job control under an interactive shell


class JobShell:
    """An interactive bash or dash with job control on a pseudo-terminal whose
    settings are a user's (line mode, echo). The binary is started by name."""

    PROMPT = "QPROMPT$ "

    def __init__(self, shell, cwd):
        bindir = tempfile.mkdtemp(prefix="quillane-signals-bin-")
        os.chmod(bindir, 0o755)
        os.symlink(h.BIN, os.path.join(bindir, "quillane"))
        self.bindir = bindir
        env = {"PATH": bindir + ":/usr/bin:/bin", "PS1": self.PROMPT, "TERM": "dumb",
               "HOME": cwd, "LC_ALL": "C"}
        args = ["--norc", "--noprofile", "-i"] if shell == "bash" else ["-i"]
        self.child = pexpect.spawn(shutil.which(shell), args, cwd=cwd, env=env, echo=True,
                                   timeout=30, dimensions=(24, 80), encoding="latin-1")
        self.log = []
        self.child.logfile_read = self
        self.child.expect_exact(self.PROMPT)

    # pexpect's log file
    def write(self, text):
        self.log.append(text)

    def flush(self):
        pass

    @property
    def screen(self):
        return "".join(self.log)

    def command(self, line):
        """Runs a command line to the next prompt; returns what it printed."""
        self.child.sendline(line)
        self.child.expect_exact(self.PROMPT)
        return self.child.before

    def stty(self):
        out = self.command('stty -a; echo "<""<stty>>"')
        return out[out.index("speed"):out.index("<<stty>>")]

    def lflag(self):
        return termios.tcgetattr(self.child.child_fd)[3]

    def wait_keys_mode(self, timeout=10):
        """Until the program has the terminal in its keystroke mode (no line
        mode, no echo)."""
        end = time.monotonic() + timeout
        while self.lflag() & (termios.ICANON | termios.ECHO):
            if time.monotonic() > end:
                raise AssertionError("the terminal was not set for keystrokes again: %s"
                                     % ("line mode" if self.lflag() & termios.ICANON else "echo"))
            time.sleep(0.005)

    def wait_line_mode(self, timeout=10):
        end = time.monotonic() + timeout
        while not self.lflag() & termios.ICANON:
            if time.monotonic() > end:
                raise AssertionError("the terminal is not in line mode")
            time.sleep(0.005)

    def expect(self, text, timeout=30):
        try:
            self.child.expect_exact(text, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            raise AssertionError("%r did not appear: %r" % (text, self.screen[-600:]))

    def send(self, text):
        self.child.send(text)

    def suspend(self):
        self.send("\x1a")
        try:
            self.child.expect("Stopped", timeout=30)
            self.child.expect_exact(self.PROMPT, timeout=30)
        except (pexpect.TIMEOUT, pexpect.EOF):
            raise AssertionError("the job did not stop: %r" % self.screen[-600:])

    def foreground(self):
        self.child.sendline("fg")

    def status(self):
        self.child.expect_exact(self.PROMPT)
        out = self.command("echo STATUS=$?")
        return int(re.search(r"STATUS=(\d+)", out).group(1))

    def close(self):
        if self.child.isalive():
            self.child.sendline("exit")
            self.child.terminate(force=True)
        shutil.rmtree(self.bindir, ignore_errors=True)


SHELLS = ("bash", "dash")


@unittest.skipIf(pexpect is None, "pexpect is missing")
class JobControl(ScratchCase):
    """Ctrl-Z at each console read, then fg. While stopped, the shell's terminal is
    as the user had it (stty -a from the shell is what it was before the run);
    after fg the program sets its keystroke mode again before it takes a key, so
    nothing typed after fg is echoed in clear; what was typed before stays typed.

    Each read is a table of shells (and echoes or pauses) whose cases run one after
    another, not side by side: the clear-echo case leaves the program a moment to
    read its line before the stop, which would discard a line left unread."""

    def stopped_and_back(self, shell, scratch, before):
        """Ctrl-Z, stty from the shell, fg; the program reads keys again."""
        shell.suspend()
        self.assertEqual(shell.stty(), before, "the shell did not get its terminal back")
        shell.foreground()
        shell.wait_keys_mode()

    def masked_key(self, shell_name):
        s = self.scratch()
        plain = h.pattern(3000)
        s.write("in.bin", plain)
        shell = JobShell(shell_name, s.dir)
        self.addCleanup(shell.close)
        before = shell.stty()
        # 16 characters, so that the oracle takes it as the key bytes it is.
        first, rest = "Kq7Xw", "z5Vm9pAbQ3r"
        shell.send("quillane -e in.bin out.qln\r")
        shell.expect("enter key or pass-phrase=>")
        shell.wait_keys_mode()
        for c in first:
            shell.send(c)
            shell.expect("#")
        self.stopped_and_back(shell, s, before)
        mark = len(shell.screen)
        for c in rest:
            shell.send(c)
            shell.expect("#")
        shell.send("\r")
        shell.expect("re-enter (to confirm)=>")
        shell.wait_keys_mode()
        shell.send(first + rest + "\r")
        self.assertEqual(shell.status(), 0, shell.screen[-600:])
        self.assertNotIn(rest[:3], shell.screen[mark:], "typed after fg, echoed in clear")
        self.assertTrue(decrypts_to(s.read("out.qln"), plain, (first + rest).encode()),
                        "the key typed before the stop was lost")

    def test_masked_key(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                self.masked_key(shell)

    def typed_text(self, shell_name, clear):
        s = self.scratch()
        shell = JobShell(shell_name, s.dir)
        self.addCleanup(shell.close)
        before = shell.stty()
        shell.send("quillane -ek %s-k%s out.qln\r" % ("-c " if clear else "", KEY))
        shell.expect("Enter plaintext. (Empty line ends input)")
        if clear:
            # The terminal's own line input: Ctrl-Z discards the line being typed
            # (the terminal does), so the stop comes between two lines.
            shell.wait_line_mode()
            shell.send("first line\r")
            shell.expect("first line")
            time.sleep(0.2)
            shell.suspend()
            self.assertEqual(shell.stty(), before, "the shell did not get its terminal back")
            shell.foreground()
            shell.expect("quillane")
            time.sleep(0.3)
            shell.wait_line_mode()
            shell.send("second line\r\r")
            expected = b"first line\nsecond line\n"
        else:
            shell.wait_keys_mode()
            for c in "Zq7":
                shell.send(c)
                shell.expect("#")
            self.stopped_and_back(shell, s, before)
            mark = len(shell.screen)
            for c in "Xw5":
                shell.send(c)
                shell.expect("#")
            shell.send("\r\r")
            expected = b"Zq7Xw5\n"
        self.assertEqual(shell.status(), 0, shell.screen[-600:])
        if not clear:
            self.assertNotIn("Xw5", shell.screen[mark:], "typed after fg, echoed in clear")
        self.assertTrue(decrypts_to(s.read("out.qln"), expected), "typed text lost")

    def test_typed_text(self):
        for shell in SHELLS:
            for clear in (False, True):
                with self.subTest(shell=shell, echo="clear" if clear else "masked"):
                    self.typed_text(shell, clear)

    def pause(self, shell_name, pager):
        s = self.scratch()
        if pager:
            lines = b"".join(b"row %d\n" % i for i in range(6))
            encrypt_to(s, lines, "in.qln")
            command, prompt = "quillane -ds -l=5 -k%s in.qln" % KEY, "-- More --"
        else:
            s.write("in.bin", h.pattern(100))
            command = "quillane -f -e -k%s in.bin out.qln" % KEY
            prompt = "Insert data disk and press any key to continue..."
        shell = JobShell(shell_name, s.dir)
        self.addCleanup(shell.close)
        before = shell.stty()
        shell.send(command + "\r")
        shell.expect(prompt)
        shell.wait_keys_mode()
        self.stopped_and_back(shell, s, before)
        shell.send(" ")
        self.assertEqual(shell.status(), 0, shell.screen[-600:])
        if pager:
            self.assertIn("row 5", shell.screen)
        else:
            self.assertTrue(decrypts_to(s.read("out.qln"), h.pattern(100)))

    def test_pause(self):
        for shell in SHELLS:
            for pager in (False, True):
                with self.subTest(shell=shell, pause="pager" if pager else "disk"):
                    self.pause(shell, pager)


# ---------------------------------------------------------------------------
# Signals that end the run


def ignoring(*numbers):
    def setup():
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            signal.signal(s, signal.SIG_DFL)
        for n in numbers:
            signal.signal(n, signal.SIG_IGN)
    return setup


class EndingSignals(ScratchCase):
    """Each signal of ENDING_SIGNALS at a prompt, in a pass and during the in-place
    pass."""

    def test_at_a_prompt(self):
        def body(number):
            s = Scratch()
            try:
                s.write("in.bin", h.pattern(100))
                run = h.PtyRun(["-e", "in.bin", "out.qln"], cwd=s.dir)
                run.wait_for("enter key or pass-phrase=>")
                run.type("half a k")
                time.sleep(0.1)
                run.signal(number)
                r = run.finish()
                h.expect_fatal(self, r, 600, INTERRUPTED)
                self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
                self.assertEqual(s.names(), ["in.bin"])
            finally:
                s.close()
        parallel(self, [(signal_name(n), n) for n in ENDING_SIGNALS], body)

    def test_in_a_pass_the_output_is_rubbed_out(self):
        plain = h.pattern(SLOW_PASS_BYTES)

        def body(number):
            s = Scratch()
            try:
                s.write("in.bin", plain)
                env = slow_pass_env(s.path("out.qln"))
                run = h.PtyRun(["-e", "-k" + KEY, "in.bin", "out.qln"], cwd=s.dir, env=env)
                run.wait_for("Encrypting from")
                wait_until(lambda: os.path.exists(s.path("out.qln")) and
                           os.path.getsize(s.path("out.qln")) > 8, "output written")
                run.signal(number)
                r = run.finish()
                h.expect_fatal(self, r, 600, INTERRUPTED)
                self.assertEqual(s.names(), ["in.bin"], "incomplete output left")
            finally:
                s.close()
        parallel(self, [(signal_name(n), n) for n in ENDING_SIGNALS], body)

    def test_in_place_the_file_is_completed_first(self):
        plain = h.pattern(SLOW_PASS_BYTES)

        def body(number):
            s = Scratch()
            try:
                s.write("file.bin", plain)
                os.utime(s.path("file.bin"), (1, 1))
                env = slow_pass_env(s.path("file.bin"))
                run = h.PtyRun(["-eo", "-k" + KEY, "file.bin"], cwd=s.dir, env=env)
                run.wait_for("Encrypting from")
                wait_until(lambda: os.stat(s.path("file.bin")).st_mtime_ns > 10**9,
                           "file overwritten")
                self.assertIsNone(run.proc.poll(), "the pass ended before the signal")
                run.signal(number)
                r = run.finish()
                h.expect_fatal(self, r, 600, INTERRUPTED)
                data = s.read("file.bin")
                self.assertEqual(len(data), len(plain) + 8, "half-encrypted")
                self.assertTrue(decrypts_to(data, plain), "half-encrypted")
            finally:
                s.close()
        parallel(self, [(signal_name(n), n) for n in ENDING_SIGNALS], body)

    def test_ignored_when_started_stays_ignored(self):
        # nohup, or a background job of a script: the run survives what its
        # starter ignores.
        def body(number):
            s = Scratch()
            try:
                s.write("in.bin", h.pattern(100))
                p = subprocess.Popen([h.BIN, "-e", "in.bin", "out.qln"], cwd=s.dir,
                                     stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=ignoring(number))
                time.sleep(0.3)
                p.send_signal(number)
                time.sleep(0.1)
                _, err = p.communicate(("%s\n%s\n" % (KEY, KEY)).encode(), timeout=60)
                self.assertEqual(p.returncode, 0, err)
                self.assertTrue(decrypts_to(s.read("out.qln"), h.pattern(100)))
            finally:
                s.close()
        parallel(self, [(signal_name(n), n) for n in (signal.SIGQUIT, signal.SIGUSR1,
                                                         signal.SIGRTMIN)], body)

    def test_soft_cpu_time_limit(self):
        # ulimit -S -t: SIGXCPU once the soft limit is used up, here in the middle
        # of the run. The run ends as interrupted; in place, the file is whole
        # (encrypted if the pass had begun, else as it was). On a busy machine the
        # kernel may send the signal late, even after the run has ended: a run that
        # completes has not met it, and is tried again (its result must still be
        # right); at least one try must meet the signal.
        plain = os.urandom(96 * 1024 * 1024)
        tries = 4

        def spend_then_limit():
            ignoring()()
            # CPU time is kept across exec: spend most of a second here, so the
            # limit falls due a little after the program starts.
            limit = 1
            while sum(resource.getrusage(resource.RUSAGE_SELF)[:2]) < limit - 0.1:
                pass
            resource.setrlimit(resource.RLIMIT_CPU, (limit, limit + 20))

        def attempt(args):
            """True when the run met the signal, False when it ended first."""
            s = Scratch()
            try:
                s.write("file.bin", plain)
                p = subprocess.run([h.BIN, *args], cwd=s.dir, stdin=subprocess.DEVNULL,
                                   capture_output=True, preexec_fn=spend_then_limit,
                                   timeout=120)
                err = p.stderr.decode("latin-1")
                if p.returncode == 0:
                    self.assertIn(" done, %d characters/bytes encrypted\n" % len(plain), err)
                    out = "file.bin" if args[0] == "-eo" else "out.qln"
                    self.assertTrue(decrypts_to(s.read(out), plain), "a run that ended is wrong")
                    return False
                self.assertEqual(p.returncode, 1, err)
                self.assertTrue(err.endswith(h.error_line(600, INTERRUPTED)), err)
                if args[0] == "-eo":
                    data = s.read("file.bin")
                    self.assertTrue(data == plain or (len(data) == len(plain) + 8 and
                                                      decrypts_to(data, plain)), "half-encrypted")
                else:
                    self.assertEqual(s.names(), ["file.bin"], "incomplete output left")
                return True
            finally:
                s.close()

        def body(args):
            for _ in range(tries):
                if attempt(args):
                    return
            self.fail("the signal never came during the run in %d tries" % tries)

        parallel(self, [("-eo", ["-eo", "-k" + KEY, "file.bin"]),
                        ("-e", ["-e", "-k" + KEY, "file.bin", "out.qln"])], body)


# ---------------------------------------------------------------------------
# Core dumps


def core_pattern():
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            return f.read().strip()
    except OSError:
        return ""


def dumping():
    ignoring()()
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class CoreDumps(ScratchCase):
    """With core dumps allowed (ulimit -c unlimited), no signal that ends the run
    at the prompt, a key half typed, leaves a core file: the process switches
    them off before it holds any secret."""

    def test_no_core_file(self):
        pattern = core_pattern()
        if pattern.startswith("|") or "/" in pattern or not pattern:
            self.skipTest("core files do not go to the working directory (core_pattern %r)"
                          % pattern)

        def body(number):
            s = Scratch()
            try:
                s.write("in.bin", h.pattern(100))
                run = PtyWith(["-e", "in.bin", "out.qln"], s.dir, dumping)
                run.wait_for("enter key or pass-phrase=>")
                run.type(KEY[:12])
                time.sleep(0.2)
                run.signal(number)
                run.finish()
                left = [n for n in s.names() if n != "in.bin"]
                for name in left:
                    self.assertNotIn(KEY_BYTES[:12], s.read(name), "%s holds the key" % name)
                self.assertEqual(left, [], "core file written")
            finally:
                s.close()
        parallel(self, [(signal_name(n), n) for n in DUMPING_SIGNALS + [signal.SIGQUIT]], body)

    def test_not_dumpable_and_no_core_limit(self):
        # Marked not dumpable, the files of the process's /proc directory belong to
        # root even when it runs as another user; its core size limits are 0.
        if h.PORTABLE:
            self.skipTest("built without the Linux-only calls: only the core size limit")
        s = self.scratch()
        d, binary = nobody_copy()
        self.addCleanup(shutil.rmtree, d, True)
        os.chmod(s.dir, 0o777)
        s.write("in.bin", h.pattern(100))
        p = subprocess.Popen([*h.NOBODY, binary, "-e", "in.bin", "out.qln"], cwd=s.dir,
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=dumping)
        try:
            wait_until(lambda: b"pass-phrase=>" in read_some(p.stderr), "prompt")
            info = os.stat("/proc/%d/status" % p.pid)
            with open("/proc/%d/status" % p.pid) as f:
                uid_line = [l for l in f if l.startswith("Uid:")][0]
            with open("/proc/%d/limits" % p.pid) as f:
                core = [l for l in f if l.startswith("Max core file size")][0]
        finally:
            p.kill()
            p.communicate()
        self.assertIn("65534", uid_line)
        self.assertEqual(info.st_uid, 0, "the process can be dumped")
        self.assertEqual(core.split()[4:6], ["0", "0"], core)


def nobody_copy():
    d = tempfile.mkdtemp(prefix="quillane-signals-nobody-")
    os.chmod(d, 0o755)
    path = os.path.join(d, "quillane")
    shutil.copy(h.BIN, path)
    os.chmod(path, 0o755)
    return d, path


_partial = {}


def read_some(stream):
    """What a pipe has delivered so far (without waiting)."""
    fd = stream.fileno()
    got = _partial.setdefault(fd, bytearray())
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        got += chunk
    return bytes(got)


class PtyWith(h.PtyRun):
    """PtyRun with a set-up of our own in the child (limits, dispositions)."""

    def __init__(self, args, cwd, setup):
        self.master, self.slave = os.openpty()
        self.stty_before = h.stty(self.slave)
        self.proc = subprocess.Popen([h.BIN, *args], cwd=cwd, stdin=self.slave,
                                     stdout=self.slave, stderr=subprocess.PIPE,
                                     start_new_session=True, preexec_fn=setup)
        self.err = b""
        self.console = b""


# ---------------------------------------------------------------------------
# Blocked reads, writes and opens


class BlockedIO(ScratchCase):
    """A signal ends a run that waits in a read, a write or an open, within a
    short time, through the error path: 600, the incomplete output rubbed out."""

    def ended_promptly(self, name, run_proc, number, read_err, outputs_left, s, expect=None):
        time.sleep(0.5)  # let it block
        if run_proc.poll() is not None:
            self.fail("ended before the signal: %r" % read_err())
        start = time.monotonic()
        os.kill(run_proc.pid, number)
        try:
            run_proc.wait(timeout=PROMPT_BOUND * 4)
        except subprocess.TimeoutExpired:
            run_proc.kill()
            run_proc.wait()
            raise AssertionError("still blocked %.0f s after %s" % (PROMPT_BOUND * 4,
                                                                    signal_name(number)))
        delay = time.monotonic() - start
        MEASURED.setdefault(name, []).append(delay)
        err = read_err()
        self.assertEqual(run_proc.returncode, 1, err)
        self.assertTrue(err.endswith(h.error_line(600, INTERRUPTED)), err)
        self.assertLess(delay, PROMPT_BOUND, "took %.3f s" % delay)
        self.assertEqual([n for n in s.names() if n not in outputs_left], [],
                         "incomplete output left")

    def start(self, args, s, stdin=subprocess.DEVNULL):
        p = subprocess.Popen([h.BIN, *args], cwd=s.dir, stdin=stdin, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, preexec_fn=ignoring())
        collected = bytearray()

        def reader():
            for chunk in iter(lambda: p.stderr.read1(65536), b""):
                collected.extend(chunk)
        t = threading.Thread(target=reader, daemon=True)
        t.start()

        def err():
            t.join(10)
            if not t.is_alive():
                p.stderr.close()
            return bytes(collected).decode("latin-1")
        return p, err

    def test_stalled_inputs(self):
        # A FIFO whose writer sent part of a file and then nothing, a FIFO nobody
        # opened for writing yet, a pipe that sends nothing, a terminal.
        def body(case):
            where, number = case
            s = Scratch()
            feeders = []
            try:
                encrypt_to(s, h.pattern(600000), "c.qln")
                stdin = subprocess.DEVNULL
                if where in ("fifo part sent", "fifo no writer"):
                    os.mkfifo(s.path("f"))
                    args = ["-d", "-k" + KEY, "f", "out.bin"]
                    keep = ["c.qln", "f"]  # the output rubbed out, the FIFO left
                    if where == "fifo part sent":
                        def feed():
                            with open(s.path("f"), "wb") as w:
                                w.write(s.read("c.qln")[:300000])
                                time.sleep(PROMPT_BOUND * 6)
                        t = threading.Thread(target=feed, daemon=True)
                        t.start()
                        feeders.append(t)
                elif where == "pipe sends nothing":
                    r, w = os.pipe()
                    feeders.append(w)
                    stdin = r
                    args = ["-e", "-k" + KEY, "/dev/stdin", "out.qln"]
                    keep = ["c.qln"]
                else:  # a terminal as the input, by name
                    master, slave = os.openpty()
                    feeders.extend([master, slave])
                    args = ["-d", "-k" + KEY, os.ttyname(slave), "out.bin"]
                    keep = ["c.qln"]
                p, err = self.start(args, s, stdin)
                if stdin is not subprocess.DEVNULL:
                    os.close(stdin)
                self.ended_promptly("blocked read: " + where, p, number, err, keep, s)
            finally:
                for f in feeders:
                    if isinstance(f, int):
                        os.close(f)
                s.close()
        cases = [("%s, %s" % (w, signal_name(n)), (w, n))
                 for w in ("fifo part sent", "fifo no writer", "pipe sends nothing", "terminal")
                 for n in (signal.SIGTERM, signal.SIGINT)]
        cases += [("fifo part sent, %s" % signal_name(n), ("fifo part sent", n))
                  for n in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM)]
        parallel(self, cases, body)

    def test_stalled_outputs(self):
        # A FIFO whose reader takes nothing (the write blocks when the pipe is
        # full), and a FIFO nobody opened for reading (the open blocks).
        def body(case):
            where, number = case
            s = Scratch()
            holders = []
            try:
                encrypt_to(s, h.pattern(2000000), "c.qln")
                os.mkfifo(s.path("f"))
                if where == "reader takes nothing":
                    holders.append(os.open(s.path("f"), os.O_RDONLY | os.O_NONBLOCK))
                p, err = self.start(["-d", "-k" + KEY, "c.qln", "f"], s)
                self.ended_promptly("blocked write: " + where, p, number, err, ["c.qln", "f"], s)
                self.assertNotIn("(540)", err())
            finally:
                for fd in holders:
                    os.close(fd)
                s.close()
        parallel(self, [("%s, %s" % (w, signal_name(n)), (w, n))
                        for w in ("reader takes nothing", "no reader")
                        for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)], body)

    def test_blocked_message_stream(self):
        # -ds into a message stream whose reader takes nothing.
        def body(number):
            s = Scratch()
            try:
                encrypt_to(s, h.pattern(2000000), "c.qln")
                r, w = os.pipe()
                p = subprocess.Popen([h.BIN, "-ds", "-l=1", "-k" + KEY, "c.qln"], cwd=s.dir,
                                     stdin=subprocess.DEVNULL, stderr=w, preexec_fn=ignoring())
                os.close(w)
                time.sleep(0.5)
                self.assertIsNone(p.poll())
                start = time.monotonic()
                p.send_signal(number)
                try:
                    p.wait(timeout=PROMPT_BOUND * 4)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    raise AssertionError("still blocked after %s" % signal_name(number))
                finally:
                    os.close(r)
                delay = time.monotonic() - start
                MEASURED.setdefault("blocked message stream", []).append(delay)
                self.assertEqual(p.returncode, 1)
                self.assertLess(delay, PROMPT_BOUND)
            finally:
                s.close()
        parallel(self, [(signal_name(n), n) for n in (signal.SIGTERM, signal.SIGINT)], body)

    def test_in_place_refuses_what_is_not_a_regular_file(self):
        # Refused as it opens, before anything is read or written: a FIFO with
        # and without a writer, a character device (a private node of the null
        # device), a terminal.
        def body(where):
            s = Scratch()
            keep = []
            try:
                if where.startswith("fifo"):
                    os.mkfifo(s.path("target"))
                    if where == "fifo with a writer":
                        keep.append(os.open(s.path("target"), os.O_RDWR))
                    name = "target"
                elif where == "character device":
                    os.mknod(s.path("target"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                    name = "target"
                else:
                    master, slave = os.openpty()
                    keep.extend([master, slave])
                    name = os.ttyname(slave)
                r = h.run(["-eo", "-k" + KEY, name], cwd=s.dir, timeout=30)
                h.expect_fatal(self, r, 473, "Can't open %s for update?\n" % name)
                if where == "character device":
                    self.assertTrue(stat.S_ISCHR(os.stat(s.path("target")).st_mode))
            finally:
                for fd in keep:
                    os.close(fd)
                s.close()
        parallel(self, [(w, w) for w in ("fifo", "fifo with a writer", "character device",
                                         "terminal")], body)


# ---------------------------------------------------------------------------
# A signal in the moment before a wait


# What was ignored when the run started: nothing; SIGALRM (whose timer a program
# might use to cut a wait short); every ending signal but the one that comes.
DISPOSITIONS = {
    "as by default": [],
    "SIGALRM ignored": [signal.SIGALRM],
    "all but SIGTERM ignored": [n for n in ENDING_SIGNALS + list(range(signal.SIGRTMIN,
                                                                      signal.SIGRTMAX + 1))
                                if n != signal.SIGTERM],
}


@unittest.skipIf(h.SANITIZED, "the sanitizers' run-time does its own reads and writes")
class SignalBeforeTheWait(ScratchCase):
    """SIGTERM at the one moment a wait could miss it: after the program's last
    look for a signal and before the call that waits (an open of a FIFO nobody
    opened at the other end, a read of a FIFO that sends nothing, a write to a
    pipe nobody reads, the message stream full), so that the handler has run when
    the call begins. The interposer raises it there. Whatever was ignored at start,
    the run ends within a short time with the interrupt's error and leaves no
    output behind."""

    def setUp(self):
        if not os.path.exists(h.FAULT_LIB):
            self.skipTest("the interposer is not built")

    def test_each_wait_under_each_disposition(self):
        def body(case):
            where, disposition = case
            s = Scratch()
            holders = []
            try:
                encrypt_to(s, h.pattern(2000000), "c.qln")
                os.mkfifo(s.path("f"))
                stdout = subprocess.DEVNULL
                stderr = subprocess.PIPE
                keep = ["c.qln", "f"]
                if where == "open of a FIFO to read":
                    args, at, target = ["-e", "-k" + KEY, "f", "out.qln"], "open", "f"
                elif where == "open of a FIFO to write":
                    args, at, target = ["-d", "-k" + KEY, "c.qln", "f"], "open", "f"
                elif where == "read of a FIFO that sends nothing":
                    holders.append(os.open(s.path("f"), os.O_RDWR))  # a writer, silent
                    args, at, target = ["-e", "-k" + KEY, "f", "out.qln"], "read", s.path("f")
                elif where == "write to a full pipe":
                    r, w = os.pipe()
                    holders.append(r)  # a reader that takes nothing
                    stdout = w
                    args, at, target = ["-d", "-k" + KEY, "c.qln", "/dev/fd/1"], "write", None
                    target = os.readlink("/proc/self/fd/%d" % w)
                else:  # the message stream full
                    r, w = os.pipe()
                    holders.append(r)
                    stderr = w
                    args, at = ["-ds", "-l=0", "-k" + KEY, "c.qln"], "write"
                    target = os.readlink("/proc/self/fd/%d" % w)
                env = h.fault_env()
                env.update({"LD_PRELOAD": h.FAULT_LIB, "QFAULT_SIGNAL": str(int(signal.SIGTERM)),
                            "QFAULT_SIGNAL_AT": at, "QFAULT_SIGNAL_PATH": target})
                start = time.monotonic()
                p = subprocess.Popen([h.BIN, *args], cwd=s.dir, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=stderr, env=env,
                                     preexec_fn=ignoring(*DISPOSITIONS[disposition]))
                for fd in (stdout, stderr):
                    if isinstance(fd, int) and fd >= 0:
                        os.close(fd)
                try:
                    err = p.communicate(timeout=PROMPT_BOUND * 4)[1] or b""
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.communicate()
                    raise AssertionError("still waiting %.0f s after the signal"
                                         % (PROMPT_BOUND * 4))
                delay = time.monotonic() - start
                MEASURED.setdefault("signal before the wait: " + where, []).append(delay)
                err = err.decode("latin-1")
                self.assertEqual(p.returncode, 1, err)
                if stderr == subprocess.PIPE:
                    self.assertTrue(err.endswith(h.error_line(600, INTERRUPTED)), err)
                self.assertLess(delay, PROMPT_BOUND, "took %.3f s" % delay)
                self.assertEqual([n for n in s.names() if n not in keep], [],
                                 "incomplete output left")
            finally:
                for fd in holders:
                    os.close(fd)
                s.close()
        wheres = ["open of a FIFO to read", "open of a FIFO to write",
                  "read of a FIFO that sends nothing", "write to a full pipe",
                  "message stream full"]
        parallel(self, [("%s, %s" % (w, d), (w, d)) for w in wheres for d in DISPOSITIONS],
                 body)


# ---------------------------------------------------------------------------
# Non-blocking standard streams


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


class NonBlockingStreams(ScratchCase):
    """A standard stream someone set O_NONBLOCK: a write that would block waits
    until it can go on, a read waits for its bytes; nothing is lost or reported
    as failed that was not."""

    def test_message_stream(self):
        # -ds through a non-blocking pipe read slowly: every plaintext byte
        # arrives, and the run ends with status 0.
        s = self.scratch()
        lines = b"".join(b"line %06d of the decrypted text\n" % i for i in range(8000))
        encrypt_to(s, lines, "c.qln")
        r, w = os.pipe()
        set_nonblocking(w)
        p = subprocess.Popen([h.BIN, "-ds", "-l=1", "-k" + KEY, "c.qln"], cwd=s.dir,
                             stdin=subprocess.DEVNULL, stderr=w, preexec_fn=ignoring())
        os.close(w)
        got = bytearray()
        with os.fdopen(r, "rb", buffering=0) as pipe:
            while True:
                chunk = pipe.read(4096)
                if not chunk:
                    break
                got += chunk
                time.sleep(0.0005)
        p.wait(timeout=120)
        text = bytes(got)
        self.assertEqual(p.returncode, 0, text[-300:])
        self.assertTrue(lines.replace(b"\n", b"\r\n") in text,
                        "%d of %d bytes arrived" % (len(text), len(lines) * 33 // 32))

    def test_standard_input(self):
        # Key lines that come late through a non-blocking pipe.
        s = self.scratch()
        s.write("in.bin", h.pattern(100))
        r, w = os.pipe()
        set_nonblocking(r)
        p = subprocess.Popen([h.BIN, "-e", "in.bin", "out.qln"], cwd=s.dir, stdin=r,
                             stderr=subprocess.PIPE, preexec_fn=ignoring())
        os.close(r)
        time.sleep(0.3)
        os.write(w, KEY.encode())
        time.sleep(0.2)
        os.write(w, ("\n%s\n" % KEY).encode())
        os.close(w)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertTrue(decrypts_to(s.read("out.qln"), h.pattern(100)))

    def test_typed_text_with_clear_echo(self):
        s = self.scratch()
        r, w = os.pipe()
        set_nonblocking(r)
        p = subprocess.Popen([h.BIN, "-ek", "-c", "-k" + KEY, "out.qln"], cwd=s.dir, stdin=r,
                             stderr=subprocess.PIPE, preexec_fn=ignoring())
        os.close(r)
        for piece in (b"first ", b"line\nsecond", b" line\n", b"\n"):
            time.sleep(0.15)
            os.write(w, piece)
        os.close(w)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertTrue(decrypts_to(s.read("out.qln"), b"first line\nsecond line\n"))


# ---------------------------------------------------------------------------
# A small stack


class SmallStack(ScratchCase):
    """Every mode, and the error and interrupt paths, under a stack limit of 64 KiB
    and of 32 KiB (prlimit --stack). The stack scrub keeps within the limit;
    the stack's start varies from run to run, so each case runs a few times."""

    limits = (65536, 32768)
    repeats = 4

    def test_every_mode(self):
        if h.SANITIZED:
            self.skipTest("the sanitizers' run-time needs a larger stack")
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit is missing")
        s = self.scratch()
        plain = h.pattern(70000)
        encrypt_to(s, plain, "c.qln")
        s.write("short.qln", b"12345")
        modes = [
            ("-e", ["-e", "-k" + KEY, "plain.bin", "%(n)s.qln"], b"", 0),
            ("-e, key typed", ["-e", "plain.bin", "%(n)s.qln"], (KEY + "\n") * 2, 0),
            ("-eo", ["-eo", "-k" + KEY, "%(n)s.bin"], b"", 0),
            ("-ek", ["-ek", "-k" + KEY, "%(n)s.qln"], "typed line\n\n", 0),
            ("-ek, clear echo", ["-ek", "-c", "%(n)s.qln"], (KEY + "\n") * 2 + "line\n\n", 0),
            ("-d", ["-d", "-k" + KEY, "c.qln", "%(n)s.bin"], b"", 0),
            ("-ds", ["-ds", "-l=1", "-k" + KEY, "c.qln"], b"", 0),
            ("fatal 533 with a rub-out", ["-d", "-k" + KEY, "short.qln", "%(n)s.bin"], b"", 1),
            ("usage text", ["-x"], b"", 1),
        ]
        cases = []
        for limit in self.limits:
            for name, args, stdin, status in modes:
                for i in range(self.repeats):
                    cases.append(("%s, stack %d, run %d" % (name, limit, i),
                                  (limit, name, args, stdin, status)))
        counter = iter(range(10**6))
        lock = threading.Lock()

        def body(case):
            limit, name, args, stdin, status = case
            with lock:
                n = "o%d" % next(counter)
            if name == "-eo":
                s.write(n + ".bin", plain)
            else:
                s.write("plain.bin", plain) if not os.path.exists(s.path("plain.bin")) else None
            argv = [a % {"n": n} for a in args]
            p = subprocess.run(["prlimit", "--stack=%d" % limit, h.BIN, *argv], cwd=s.dir,
                               input=stdin.encode() if isinstance(stdin, str) else stdin,
                               capture_output=True, preexec_fn=ignoring(), timeout=60)
            err = p.stderr.decode("latin-1")
            self.assertEqual(p.returncode, status, "%s: %s" % (name, err[-300:]))
            if name == "-eo":
                self.assertTrue(decrypts_to(s.read(n + ".bin"), plain))
            elif name == "-d":
                self.assertEqual(s.read(n + ".bin"), plain)
            elif name.startswith("fatal"):
                self.assertFalse(os.path.exists(s.path(n + ".bin")))
        s.write("plain.bin", plain)
        parallel(self, cases, body)

    def test_interrupt_at_a_prompt(self):
        if h.SANITIZED:
            self.skipTest("the sanitizers' run-time needs a larger stack")
        def body(limit):
            s = Scratch()
            try:
                s.write("in.bin", h.pattern(100))

                def setup():
                    ignoring()()
                    resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))
                run = PtyWith(["-e", "in.bin", "out.qln"], s.dir, setup)
                run.wait_for("enter key or pass-phrase=>")
                run.type("half a k")
                time.sleep(0.1)
                run.signal(signal.SIGTERM)
                r = run.finish()
                h.expect_fatal(self, r, 600, INTERRUPTED)
            finally:
                s.close()
        parallel(self, [(str(l), l) for l in self.limits for _ in range(3)], body)



def tearDownModule():
    if MEASURED:
        print("\ndelay from the signal to the end of the run (s): case, worst, runs",
              file=sys.stderr)
        for name, delays in sorted(MEASURED.items()):
            print("  %-60s %.3f  %d" % (name, max(delays), len(delays)), file=sys.stderr)


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
