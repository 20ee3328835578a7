"""The progress line of a long pass, from outside the built binary (QUILLANE_BIN),
on pseudo-terminals.

A pass over a regular file (-e, -eo, -d) that runs for more than a second, with
standard error on a terminal whose TERM is set and not dumb, in the terminal's
foreground, shows one line that it draws again a few times a second: how far,
how fast, how long still. The line is erased before anything else is written,
so that the screen at the end (drawn here by a small terminal emulation) reads
as the same run's on a dumb terminal: after a completion line, an error and its
rub-out warning, or an interrupt. Nothing of it is written into a pipe, with
TERM dumb or unset, by a pass under a second, by a job in the background (with
&, or moved there with Ctrl-Z and bg under stty tostop, under bash and dash: it
never stops for the line), and on a terminal too narrow for it; on a narrow
one the line is shorter and never wraps.

The passes are slowed by the write interposer: each chunk's write waits."""

import fcntl
import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

pexpect = h.e2e.pexpect  # None when it is missing

KEY = h.KEY
CHUNK_BYTES = h.CHUNK_BYTES
STREAM_BUFFER_BYTES = h.STREAM_BUFFER_BYTES
# Each chunk's write waits this long: a pass of n chunks takes n / 10 s at least.
SLOW_WRITE_US = 100000
SLOW_CHUNKS = 24  # 2.4 s: the line comes at 1 s and is drawn again a few times
SLOW_BYTES = SLOW_CHUNKS * CHUNK_BYTES

# What draws the line: a carriage return, the line, a clear to the end of the row.
LINE = re.compile(rb"\r( {0,2}\d{1,3}%[ -~]*?)\x1b\[K")
ERASE = b"\r\x1b[K"


def slow_env(target, term="xterm"):
    env = h.fault_env(target, delay_us=SLOW_WRITE_US)
    env["QFAULT_DELAY_ABOVE"] = str(STREAM_BUFFER_BYTES)
    if term is None:
        env.pop("TERM", None)
    else:
        env["TERM"] = term
    return env


class Screen:
    """What a terminal of the given width shows after these bytes: printable
    characters, carriage return, line feed, backspace, bell, and CSI K (clear to
    the end of the row), with the cursor waiting at the right margin until the
    next character wraps it, as xterm does. Any other control or sequence is
    noted in unknown, and every wrap in wraps."""

    def __init__(self, width):
        self.width = width
        self.rows = [[]]
        self.row = self.col = 0
        self.pending_wrap = False
        self.unknown = []
        self.wraps = 0

    def _put(self, ch):
        if self.pending_wrap:
            self.wraps += 1
            self._line_feed()
            self.col = 0
            self.pending_wrap = False
        line = self.rows[self.row]
        while len(line) <= self.col:
            line.append(" ")
        line[self.col] = ch
        if self.col == self.width - 1:
            self.pending_wrap = True
        else:
            self.col += 1

    def _line_feed(self):
        self.row += 1
        if self.row == len(self.rows):
            self.rows.append([])

    def feed(self, data):
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1b and data[i + 1:i + 2] == b"[":
                m = re.match(rb"\x1b\[([0-9;?]*)([@-~])", data[i:])
                if m is None:
                    self.unknown.append(data[i:i + 8])
                    i += 1
                    continue
                if m.group(2) == b"K" and m.group(1) in (b"", b"0"):
                    del self.rows[self.row][self.col:]
                    self.pending_wrap = False
                else:
                    self.unknown.append(m.group(0))
                i += len(m.group(0))
                continue
            if b == 0x0d:
                self.col = 0
                self.pending_wrap = False
            elif b == 0x0a:
                self._line_feed()
                self.pending_wrap = False
            elif b == 0x08:
                self.col = max(0, self.col - 1)
                self.pending_wrap = False
            elif b == 0x07:
                pass
            elif b >= 0x20 and b != 0x7f:
                self._put(chr(b))
            else:
                self.unknown.append(bytes([b]))
            i += 1
        return self

    def lines(self):
        out = ["".join(r).rstrip() for r in self.rows]
        while out and out[-1] == "":
            out.pop()
        return out


def on_terminal(args, cwd, env, columns=120, rows=24, on_line=None, timeout=60):
    """Runs the binary with a new pseudo-terminal (its controlling terminal, in
    its foreground) as standard input, output and error, and returns (status,
    every byte the terminal got). on_line(proc, master) is called once the first
    progress line has come."""
    called = on_line is None

    def on_data(proc, master, shown):
        nonlocal called
        if not called and LINE.search(shown):
            called = True
            on_line(proc, master)

    return h.on_new_terminal(args, cwd, on_data, env=env, size=(rows, columns),
                             controlling=True, timeout=timeout)


parallel = h.parallel


class Scratch(h.Scratch):
    def __init__(self):
        super().__init__("quillane-progress-")


PLAIN = h.pattern(SLOW_BYTES)
PLAIN_KEY = KEY.encode()


def encrypted(plain):
    s = Scratch()
    try:
        s.write("p", plain)
        r = h.run(["-e", "-k" + KEY, "p", "c"], cwd=s.dir)
        assert r.status == 0, r
        return s.read("c")
    finally:
        s.close()


CIPHER = encrypted(PLAIN)

# (name, arguments, file to write before, its bytes, the output the delay is on)
MODES = [
    ("-e", ["-e", "-k" + KEY, "in.bin", "out.qln"], "in.bin", PLAIN, "out.qln"),
    ("-eo", ["-eo", "-k" + KEY, "in.bin"], "in.bin", PLAIN, "in.bin"),
    ("-d", ["-d", "-k" + KEY, "in.qln", "out.bin"], "in.qln", CIPHER, "out.bin"),
]


def transcript(lines):
    """The screen of a run started by the binary's path: the banner, then lines."""
    return [h.e2e.banner(h.BIN).rstrip("\n")] + lines


class OnTheTerminal(unittest.TestCase):

    def run_mode(self, mode, term, columns=120, on_line=None):
        _, args, name, data, target = mode
        s = Scratch()
        self.addCleanup(s.close)
        s.write(name, data)
        status, shown = on_terminal(args, s.dir, slow_env(s.path(target), term),
                                    columns=columns, on_line=on_line)
        return s, status, shown

    def test_a_long_pass_shows_the_line_and_leaves_todays_screen(self):
        def body(mode):
            what, args, name, data, target = mode
            s, status, shown = self.run_mode(mode, "xterm")
            self.assertEqual(status, 0, shown[-300:])
            drawn = LINE.findall(shown)
            self.assertGreaterEqual(len(drawn), 2, shown[-600:])
            for line in drawn:
                self.assertRegex(line, rb"^ {0,2}\d{1,3}%  [\d.]+ [KMG]?i?B of [\d.]+ [KMG]?i?B"
                                 rb"  (-- B|[\d.]+ [KMG]?i?B)/s  (\d+:)?\d+:\d\d left$")
                self.assertLess(len(line), 120)
            # Erased right before the completion line, and never drawn again.
            completion = shown.index(h.BIN.encode() + b" done, ")
            self.assertTrue(shown[:completion].endswith(ERASE), shown[-300:])
            self.assertIsNone(LINE.search(shown, completion))
            screen = Screen(120).feed(shown)
            self.assertEqual(screen.unknown, [])
            self.assertEqual(screen.wraps, 0)
            source, dest = (name, name) if what == "-eo" else (args[2], args[3])
            verb = "Decrypting" if what == "-d" else "Encrypting"
            count = len(PLAIN)
            self.assertEqual(screen.lines(), transcript([
                "%s from %s to %s" % (verb, source, dest),
                h.e2e.done(count, "decrypted" if what == "-d" else "encrypted",
                           h.BIN).rstrip("\n")]))
            # The same run on a dumb terminal: no line, the same screen.
            _, status2, plain_shown = self.run_mode(mode, "dumb")
            self.assertEqual(status2, 0)
            self.assertNotIn(b"\x1b[K", plain_shown)
            self.assertEqual(Screen(120).feed(plain_shown).lines(), screen.lines())
            out = s.read(dest)
            if what == "-d":
                self.assertTrue(out == PLAIN)
            else:
                self.assertTrue(h.decrypt(out, PLAIN_KEY) == PLAIN)
        parallel(self, [(m[0], m) for m in MODES], body, workers=3)

    def test_nothing_on_a_dumb_terminal_without_term_into_a_pipe_or_under_a_second(self):
        mode = MODES[0]

        def pipe_run():
            s = Scratch()
            try:
                s.write("in.bin", PLAIN)
                r = h.run(mode[1], cwd=s.dir, env=slow_env(s.path("out.qln")))
                self.assertEqual(r.status, 0, r)
                return r.err.encode("latin-1")
            finally:
                s.close()

        def short_run():
            s = Scratch()
            try:
                s.write("in.bin", h.pattern(4 * CHUNK_BYTES))
                env = dict(os.environ, TERM="xterm")
                status, shown = on_terminal(mode[1], s.dir, env)
                self.assertEqual(status, 0, shown)
                return shown
            finally:
                s.close()

        def terminal_run(term):
            def run():
                s, status, shown = self.run_mode(mode, term)
                self.assertEqual(status, 0, shown)
                return shown
            return run

        cases = [("into a pipe", pipe_run), ("TERM=dumb", terminal_run("dumb")),
                 ("TERM unset", terminal_run(None)), ("TERM empty", terminal_run("")),
                 ("under a second", short_run)]

        def body(run):
            shown = run()
            self.assertIn(b" done, ", shown)
            self.assertNotIn(b"\x1b[K", shown)
            self.assertIsNone(LINE.search(shown))
        parallel(self, cases, body)

    def test_an_error_and_an_interrupt_erase_the_line_first(self):
        def interrupt(proc, _):
            proc.send_signal(signal.SIGINT)

        interrupted = [h.error_line(600, "Interrupted, quitting\n")]
        # (name, mode, what to do once the line shows, write budget, last lines)
        cases = [
            ("interrupt -e", MODES[0], interrupt, None, interrupted),
            ("interrupt -d", MODES[2], interrupt, None, interrupted),
            # In place the interrupt waits until the file is whole.
            ("interrupt -eo", MODES[1], interrupt, None, interrupted),
            # Three quarters through, well after the line has come.
            ("write error -e", MODES[0], None, SLOW_BYTES * 3 // 4,
             [h.error_line(516, "Error writing to out.qln\n"),
              "Warning: Unable to rub out incomplete output file out.qln\n"]),
        ]

        def body(case):
            _, mode, on_line, budget, last = case
            what, args, name, data, target = mode
            s = Scratch()
            try:
                s.write(name, data)
                env = slow_env(s.path(target))
                if budget is not None:
                    env["QFAULT_WRITE_AT"] = str(budget)
                status, shown = on_terminal(args, s.dir, env, on_line=on_line)
            finally:
                s.close()
            self.assertEqual(status, 1, shown[-300:])
            self.assertIsNotNone(LINE.search(shown), shown[-300:])
            # Erased right before the message, and never drawn again.
            message = shown.index(last[0].split(" error: ")[0].encode() + b" error: ")
            self.assertTrue(shown[:message].endswith(ERASE), shown[-300:])
            self.assertIsNone(LINE.search(shown, message))
            screen = Screen(120).feed(shown)
            self.assertEqual(screen.unknown, [])
            source = args[2]
            dest = args[3] if len(args) > 3 else args[2]
            verb = "Decrypting" if what == "-d" else "Encrypting"
            self.assertEqual(screen.lines(), transcript(
                ["%s from %s to %s" % (verb, source, dest)] +
                [line.rstrip("\n") for line in last]))
        parallel(self, [(c[0], c) for c in cases], body)

    def test_a_narrow_terminal_gets_a_shorter_line_or_none(self):
        mode = MODES[0]

        def body(columns):
            s, status, shown = self.run_mode(mode, "xterm", columns=columns)
            self.assertEqual(status, 0, shown[-300:])
            drawn = LINE.findall(shown)
            if columns < len(b"100%") + 1:
                self.assertEqual(drawn, [])
                self.assertNotIn(b"\x1b[K", shown)
                return
            self.assertNotEqual(drawn, [])
            for line in drawn:
                self.assertLess(len(line), columns, line)
            _, _, plain_shown = self.run_mode(mode, "dumb", columns=columns)
            screen, plain = Screen(columns).feed(shown), Screen(columns).feed(plain_shown)
            # Only the messages wrap, as they do without the line.
            self.assertEqual(screen.wraps, plain.wraps)
            self.assertEqual(screen.lines(), plain.lines())
        parallel(self, [("%d columns" % c, c) for c in (4, 5, 20, 40)], body)

    def test_a_terminal_made_narrower_gets_a_shorter_line(self):
        narrow = 30

        def resize(_, master):
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, narrow, 0, 0))

        s, status, shown = self.run_mode(MODES[0], "xterm", on_line=resize)
        self.assertEqual(status, 0, shown[-300:])
        drawn = LINE.findall(shown)
        self.assertGreaterEqual(len(drawn[0]), narrow, drawn)
        self.assertLess(len(drawn[-1]), narrow, drawn)


@unittest.skipIf(pexpect is None, "pexpect is missing")
class InTheBackground(unittest.TestCase):
    """An interactive bash and dash with job control on pseudo-terminals, TERM
    xterm: a job started with & shows no line; one stopped with Ctrl-Z and
    continued with fg draws it again; one moved to the background with Ctrl-Z
    and bg under stty tostop shows none from then on and runs its pass to the
    end without stopping (it stops at its completion line, as every message of
    a background job under tostop does, until fg)."""

    PROMPT = "QPROMPT$ "

    def shell(self, name, cwd):
        bindir = tempfile.mkdtemp(prefix="quillane-progress-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        os.symlink(h.BIN, os.path.join(bindir, "quillane"))
        env = {"PATH": bindir + ":/usr/bin:/bin", "PS1": self.PROMPT, "TERM": "xterm",
               "HOME": cwd, "LC_ALL": "C"}
        args = ["--norc", "--noprofile", "-i"] if name == "bash" else ["-i"]
        child = pexpect.spawn(shutil.which(name), args, cwd=cwd, env=env, echo=True,
                              timeout=30, dimensions=(24, 80), encoding="latin-1")
        log = []

        class Log:
            def write(self, text):
                log.append(text)

            def flush(self):
                pass

        child.logfile_read = Log()
        child.expect_exact(self.PROMPT)
        self.addCleanup(lambda: child.terminate(force=True))
        return child, log

    def slow_command(self, s, args, target):
        env = slow_env(s.path(target))
        names = ("LD_PRELOAD", "ASAN_OPTIONS", "QFAULT_PATH", "QFAULT_DELAY_US",
                 "QFAULT_DELAY_ABOVE")
        settings = " ".join("%s='%s'" % (k, env[k]) for k in names if k in env)
        return "%s quillane %s" % (settings, " ".join(args))

    def status(self, child):
        child.sendline("echo STATUS=$?")
        child.expect(r"STATUS=(\d+)")
        status = int(child.match.group(1))
        child.expect_exact(self.PROMPT)
        return status

    def started_with_ampersand(self, shell_name):
        s = Scratch()
        self.addCleanup(s.close)
        s.write("in.bin", PLAIN)
        child, log = self.shell(shell_name, s.dir)
        child.sendline(self.slow_command(s, MODES[0][1], "out.qln") + " &")
        child.expect_exact(self.PROMPT)
        child.sendline("wait $!")
        child.expect_exact(self.PROMPT, timeout=60)
        self.assertEqual(self.status(child), 0, "".join(log)[-600:])
        screen = "".join(log)
        self.assertIn(" done, %d characters/bytes encrypted" % len(PLAIN), screen)
        self.assertIsNone(LINE.search(screen.encode("latin-1")), screen[-600:])
        self.assertTrue(h.decrypt(s.read("out.qln"), PLAIN_KEY) == PLAIN)

    def stopped_then_in_front_then_behind(self, shell_name):
        s = Scratch()
        self.addCleanup(s.close)
        # Long enough that both stops come well before the end on a loaded machine.
        plain = h.pattern(3 * SLOW_BYTES)
        s.write("in.bin", plain)
        child, log = self.shell(shell_name, s.dir)
        child.sendline(self.slow_command(s, MODES[0][1], "out.qln"))
        child.expect(r"\r {0,2}\d{1,3}%  ", timeout=30)

        # Ctrl-Z and fg: the line is drawn again once in front.
        child.send("\x1a")
        child.expect("Stopped")
        child.expect_exact(self.PROMPT)
        mark = len("".join(log))
        child.sendline("fg")
        child.expect(r"\r {0,2}\d{1,3}%  ", timeout=30)

        # Ctrl-Z, stty tostop and bg: nothing from then on, and no stop for it: the
        # pass runs to its end. Its completion line stops it then, as any write
        # from the background under tostop does; in front again, it ends as always.
        child.send("\x1a")
        child.expect("Stopped")
        child.expect_exact(self.PROMPT)
        child.sendline("stty tostop")
        child.expect_exact(self.PROMPT)
        behind = len("".join(log))
        child.sendline("bg")
        child.expect_exact(self.PROMPT)
        full = len(plain) + 8
        end = time.monotonic() + 30
        while os.path.getsize(s.path("out.qln")) < full:
            self.assertLess(time.monotonic(), end, "the pass stopped in the background: %r"
                            % "".join(log)[-600:])
            time.sleep(0.02)
        time.sleep(0.2)
        in_front = len("".join(log))
        child.sendline("fg")
        child.expect(r"done, \d+ characters/bytes encrypted", timeout=30)
        child.expect_exact(self.PROMPT)
        self.assertEqual(self.status(child), 0)
        child.sendline("stty -tostop")
        child.expect_exact(self.PROMPT)
        screen = "".join(log)
        self.assertIsNotNone(LINE.search(screen[mark:behind].encode("latin-1")))
        self.assertIsNone(LINE.search(screen[behind:].encode("latin-1")), screen[behind:])
        # Nothing to erase in the background either: the line went with the stop.
        self.assertNotIn("\x1b[K", screen[behind:in_front])
        self.assertTrue(h.decrypt(s.read("out.qln"), PLAIN_KEY) == plain)

    def test_started_with_an_ampersand(self):
        parallel(self, [(name, name) for name in ("bash", "dash")], self.started_with_ampersand)

    def test_stopped_then_in_front_then_in_the_background_under_tostop(self):
        parallel(self, [(name, name) for name in ("bash", "dash")],
                 self.stopped_then_in_front_then_behind)

if __name__ == "__main__":
    h.require_binary()
    if not h.FAULT_LIB:
        print("QUILLANE_FAULT_LIB is not set: skipped", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
