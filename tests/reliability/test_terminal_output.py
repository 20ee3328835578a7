"""What reaches the terminal, from the built binary (QUILLANE_BIN).

File names and the program's path hold any byte but NUL. In every message that
carries one (the banner, the usage line, each fatal message and its prefix,
"Encrypting from ...", the completion line) its control characters (bytes 0 to
31 and 127, and C1 in UTF-8) and bytes that are not UTF-8 are shown as \\e, \\n,
\\r, \\t or \\xHH, so that a name cannot clear the screen, set the title or forge
a line; on a terminal, characters that hide or reorder text (bidi controls,
zero-width characters) too. Every other byte, and every UTF-8 name without
them, is written as given, and the real name is what is opened.

Decrypting onto the screen (-ds) with standard error on a terminal shows the
plaintext's control characters other than line feed, carriage return and tab in
caret notation (^[, ^N, ^?), as less does, and C1 controls and bytes that are
not UTF-8 as \\xHH; into a pipe or a file the bytes go out as they are. A
terminal that reports no size (a new pseudo-terminal) is paged in line feeds,
as a pipe is.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

# The name: sets the terminal's title, then clears the screen.
HOSTILE = "\x1b]0;PWNED\x07\x1b[2J"
FORGED = "in\nquillane done, 12 characters/bytes encrypted"
SHOWN_FORMS = {0x1b: "\\e", 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t"}


def shown(text):
    """A name as messages show it."""
    out = []
    for ch in text:
        c = ord(ch)
        if c < 0x20 or c == 0x7f:
            out.append(SHOWN_FORMS.get(c, "\\x%02x" % c))
        else:
            out.append(ch)
    return "".join(out)


def raw(text):
    """A str of bytes 0..255 as the file name bytes it stands for."""
    return text.encode("latin-1")


class Names(h.e2e.TempDirCase):
    def path(self, name):
        return os.path.join(raw(self.dir), raw(name))

    def run_tool(self, args, argv0=None, user=None, fsize=None, stdin=b""):
        cmd = [raw(a) for a in args]
        if argv0 is None:
            return h.run(cmd, cwd=self.dir, user=user, fsize=fsize, stdin=stdin)
        p = subprocess.run([raw(argv0), *cmd], executable=h.BIN, cwd=self.dir,
                           capture_output=True, input=stdin, timeout=60,
                           preexec_fn=h._child_setup(fsize))
        return h.Result(p.returncode, p.stderr.decode("latin-1"))

    def assertNoControls(self, result):
        """Nothing but line ends among the control characters of the messages."""
        self.assertIsNone(re.search("[\x00-\x09\x0b-\x1f\x7f]", result.err), result)

    def test_fatal_messages_show_the_name(self):
        def prepare_same():
            self.write("X" + HOSTILE, b"data")

        def prepare_unwritable():
            self.write("in" + HOSTILE, b"data")
            self.write("out" + HOSTILE, b"", mode=0o444)

        def prepare_readonly():
            self.write("out" + HOSTILE, b"", mode=0o444)

        def prepare_dir():
            os.mkdir(self.path(HOSTILE))

        def prepare_input():
            self.write("in" + HOSTILE, h.pattern(100))

        def prepare_held():
            prepare_input()
            self.addCleanup(h.HeldLocks(self.path("in" + HOSTILE), True).release)

        d = "nodir" + HOSTILE + "/out"
        # (what, args, prepare, as nobody, file size limit, line, message, names)
        table = [
            ("-ds, no file", ["-ds", "-k" + h.KEY, HOSTILE], None, None, None, 339,
             "No file or no read access, %s\n", [HOSTILE]),
            ("-eo, no file", ["-eo", "-k" + h.KEY, HOSTILE], None, None, None, 343,
             "No file or no read/write access, %s\n", [HOSTILE]),
            ("-e, no input", ["-e", "-k" + h.KEY, HOSTILE, "out"], None, None, None, 346,
             "No file or no read access, %s\n", [HOSTILE]),
            ("-e, output not writable", ["-e", "-k" + h.KEY, "in" + HOSTILE, "out" + HOSTILE],
             prepare_unwritable, "nobody", None, 347, "No write access, %s\n",
             ["out" + HOSTILE]),
            ("-e, names equal", ["-e", "-k" + h.KEY, "X" + HOSTILE, "x" + HOSTILE],
             prepare_same, None, None, 348, "File names equal, %s %s\n",
             ["X" + HOSTILE, "x" + HOSTILE]),
            ("-ek, output not writable", ["-ek", "-k" + h.KEY, "out" + HOSTILE],
             prepare_readonly, "nobody", None, 336, "No write access, %s\n", ["out" + HOSTILE]),
            ("-ek, no such directory", ["-ek", "-k" + h.KEY, d], None, None, None, 458,
             "Can't open %s for writing?\n", [d]),
            ("-eo, a directory", ["-eo", "-k" + h.KEY, HOSTILE], prepare_dir, None, None, 343,
             "No file or no read/write access, %s\n", [HOSTILE]),
            ("-eo, held by another run", ["-eo", "-k" + h.KEY, "in" + HOSTILE], prepare_held,
             None, None, 473, "Can't open %s for update?\n", ["in" + HOSTILE]),
            ("-e, no such directory", ["-e", "-k" + h.KEY, "in" + HOSTILE, d], prepare_input,
             None, None, 483, "Can't open %s for writing?\n", [d]),
            ("-eo, no room", ["-eo", "-k" + h.KEY, "in" + HOSTILE], prepare_input, None, 107,
             476, "No room to encrypt %s in place\n", ["in" + HOSTILE]),
            ("-e, vector not written", ["-e", "-k" + h.KEY, "in" + HOSTILE, "out" + HOSTILE],
             prepare_input, None, 4, 506, "Error writing to %s\n", ["out" + HOSTILE]),
        ]
        for what, args, prepare, user, fsize, line, message, names in table:
            with self.subTest(case=what):
                for entry in os.listdir(self.dir):
                    full = os.path.join(self.dir, entry)
                    shutil.rmtree(full) if os.path.isdir(full) else os.remove(full)
                if prepare is not None:
                    prepare()
                r = self.run_tool(args, user=user, fsize=fsize)
                h.expect_fatal(self, r, line, message % tuple(shown(n) for n in names))
                self.assertNoControls(r)

    def test_passes_show_the_names_and_open_the_real_ones(self):
        source, dest, back = "in" + HOSTILE, "enc\r" + HOSTILE, FORGED
        plain = h.pattern(1000)
        self.write(source, plain)
        r = self.run_tool(["-e", "-k" + h.KEY, source, dest])
        self.assertEqual(r.status, 0, r)
        self.assertIn("Encrypting from %s to %s\n" % (shown(source), shown(dest)), r.err)
        self.assertNoControls(r)
        self.assertEqual(h.decrypt(self.read(dest), h.KEY.encode()), plain)

        os.mkdir(self.path(back[:back.rindex("/")]))  # the name holds a directory
        r = self.run_tool(["-d", "-k" + h.KEY, dest, back])
        self.assertEqual(r.status, 0, r)
        self.assertIn("Decrypting from %s to %s\n" % (shown(dest), shown(back)), r.err)
        self.assertEqual(self.read(back), plain)
        # The name's own "done" line is not a line of the output.
        self.assertEqual([line for line in r.err.split("\n") if line.startswith("quillane")],
                         [], r)
        self.assertTrue(r.err.endswith("\n%s done, 1000 characters/bytes decrypted\n" % h.BIN))

    def test_program_path_is_shown(self):
        argv0 = "./bin" + HOSTILE + "/q\rquillane done\x7f.exe"
        cut = argv0[:-len(".exe")]
        name = cut[cut.rindex("/") + 1:]
        banner = "%s: Quillane, V:1.20 (" % shown(argv0)
        self.write("in", h.pattern(20))
        cases = [
            ([], ["Usage summary: %s [options]" % shown(name)]),
            (["-e", "-k" + h.KEY], [h.error_line(311, "No file name given\n").replace(
                h.NAME, shown(name), 1)]),
            (["-e", "-k" + h.KEY, "in", "out"],
             ["%s done, 20 characters/bytes encrypted\n" % shown(cut)]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.run_tool(args, argv0=argv0)
                self.assertTrue(r.err.startswith(banner), r)
                for text in expected:
                    self.assertIn(text, r.err)
                self.assertNoControls(r)

    def test_names_without_control_characters_are_written_as_given(self):
        # UTF-8, backslashes, spaces, the printable edges; bytes from 128 up that
        # are not UTF-8 are shown, into a pipe as well.
        for name, expected in [("caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \\xff\\x80"),
                               ("back\\slash \\n", "back\\slash \\n"), (" ~!", " ~!"),
                               ("\x20\x7e\x80", " ~\\x80")]:
            with self.subTest(name=name):
                r = self.run_tool(["-ds", "-k" + h.KEY, name])
                h.expect_fatal(self, r, 339, "No file or no read access, %s\n" % expected)

    def test_each_control_character_has_one_visible_form(self):
        # Every byte from 1 to 31 and 127 in a name; 0 cannot be in one.
        name = "".join(chr(c) for c in [*range(1, 0x20), 0x7f]) + "end"
        r = self.run_tool(["-ds", "-k" + h.KEY, name])
        expected = ("\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\t\\n\\x0b\\x0c\\r\\x0e\\x0f"
                    "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\e\\x1c\\x1d"
                    "\\x1e\\x1f\\x7fend")
        self.assertEqual(shown(name), expected)
        h.expect_fatal(self, r, 339, "No file or no read access, %s\n" % expected)


def on_terminal(args, cwd, timeout=60):
    """Runs the binary with a pseudo-terminal as standard input, output and error,
    presses a key at each pager prompt, and returns (status, every byte shown).
    Output processing and echo are off, so the bytes are those the binary wrote."""
    prompts = 0

    def on_data(proc, master, shown):
        nonlocal prompts
        while shown.count(b"-- More --") > prompts:
            prompts += 1
            os.write(master, b" ")

    return h.on_new_terminal(args, cwd, on_data, raw=True, timeout=timeout)


class Screen(h.e2e.TempDirCase):
    """-ds onto a terminal shows control characters in caret form; a pipe or a
    file gets the bytes as they are."""

    PLAIN = (b"title\x1b]0;PWNED\x07 so\x0e si\x0f del\x7f nul\x00 hide\x1b[8m"
             b" ask\x1b[6n paste\x1b[?2004h tab\tcr\r end\n")
    CARET = (b"title^[]0;PWNED^G so^N si^O del^? nul^@ hide^[[8m"
             b" ask^[[6n paste^[[?2004h tab\tcr\r end\r\n")
    # What may reach the terminal of the control characters: the line ends and tab.
    CONTROLS = re.compile(b"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")

    def encrypt(self, plain, name="f.qln", key=h.KEY):
        self.write("plain", plain)
        r = h.run(["-e", "-k" + key, "plain", name], cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        os.remove(self.path("plain"))

    def test_terminal_gets_caret_notation(self):
        self.encrypt(self.PLAIN)
        status, screen = on_terminal(["-ds", "-k" + h.KEY, "f.qln"], self.dir)
        self.assertEqual(status, 0, screen)
        self.assertIn(b"Decrypting from f.qln to screen\n" + self.CARET, screen)
        self.assertIsNone(self.CONTROLS.search(screen), screen)

    def test_wrong_key_leaves_the_terminal_alone(self):
        # Garbage of a wrong key holds every byte value: about one in 256 is SO.
        self.encrypt(os.urandom(65536))
        status, screen = on_terminal(["-ds", "-l=1", "-kNOTHEKEYATALL1", "f.qln"], self.dir)
        self.assertEqual(status, 0, screen[-300:])
        self.assertIsNone(self.CONTROLS.search(screen), screen[-300:])
        self.assertIn(b"^N", screen)

    def test_paging_counts_the_same_line_feeds(self):
        lines = b"".join(b"\x1b[2J\x0e%d\n" % i for i in range(1, 31))
        self.encrypt(lines)
        status, screen = on_terminal(["-ds", "-k" + h.KEY, "f.qln"], self.dir)
        self.assertEqual(status, 0, screen)
        text = screen[screen.index(b"to screen\n") + len(b"to screen\n"):]
        before, after = text.split(b"-- More --\r", 1)
        self.assertEqual(before, b"".join(b"^[[2J^N%d\r\n" % i for i in range(1, 25)))
        self.assertNotIn(b"-- More --", after)
        self.assertIn(b"^[[2J^N30\r\n", after)

    def test_pipe_and_file_get_the_bytes_as_they_are(self):
        self.encrypt(self.PLAIN)
        raw_screen = self.PLAIN.replace(b"\n", b"\r\n")
        r = h.run(["-ds", "-k" + h.KEY, "f.qln"], cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        self.assertIn(raw_screen, r.err.encode("latin-1"))
        with open(os.path.join(self.dir, "messages"), "wb") as err:
            p = subprocess.run([h.BIN, "-ds", "-k" + h.KEY, "f.qln"], cwd=self.dir,
                               stdin=subprocess.DEVNULL, stderr=err, timeout=60)
        self.assertEqual(p.returncode, 0)
        with open(os.path.join(self.dir, "messages"), "rb") as f:
            self.assertIn(raw_screen, f.read())


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
