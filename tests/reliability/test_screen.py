"""What a terminal shows, from the built binary (QUILLANE_BIN) on a pseudo-terminal
of a given size, read as raw bytes and drawn by a terminal model.

The pager (-ds): without -l a page is the terminal's height, asked at each page,
and a page holds as many rows as the terminal shows, a long line counting as the
rows it wraps to (the prompt may come within a line). At every prompt and at the
end, the model's screen shows each row of text that has scrolled out of sight,
so that no line is scrolled away unseen.

What may reach the terminal: no control but line feed, carriage return and tab,
and only well-formed UTF-8. C1 controls and bytes that are not UTF-8 in -ds text,
and in names also the characters that hide or reorder text, are shown as \\xHH.

The model (Screen below) is a VT100-like terminal in UTF-8 mode with the
deferred wrap of xterm: a row filled to its last column wraps only when the next
character comes. Where the terminal emulator library pyte is installed (Debian's
python3-pyte), every screen the model draws is checked against pyte's, and pyte
shows what the bytes would do on a terminal that obeys C1 controls."""

import fcntl
import os
import struct
import subprocess
import sys
import termios
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

pyte = h.e2e.optional_module("pyte")

MORE = b"-- More --\r"
UNMORE = b"          \r"
KEY = h.KEY


def columns_of(ch):
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


class Screen:
    """The cells of a terminal of rows x cols, what scrolled off its top, and the
    cursor. Only text, CR, LF and tab are drawn: any other control character (C0
    or C1) fails the test, for the program must never send one."""

    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.cells = [[" "] * cols for _ in range(rows)]
        self.scrolled = []  # rows that left the top, oldest first
        self.row = self.col = 0
        self.decoder = __import__("codecs").getincrementaldecoder("utf-8")("replace")

    def line(self, r):
        return "".join(self.cells[r]).rstrip()

    def display(self):
        return [self.line(r) for r in range(self.rows)]

    def _line_feed(self):
        if self.row == self.rows - 1:
            self.scrolled.append(self.line(0))
            del self.cells[0]
            self.cells.append([" "] * self.cols)
        else:
            self.row += 1

    def _draw(self, ch):
        width = columns_of(ch)
        if width == 0:
            return
        if self.col + width > self.cols:  # the deferred wrap, or a wide character
            self.col = 0
            self._line_feed()
        self.cells[self.row][self.col] = ch
        if width == 2:
            self.cells[self.row][self.col + 1] = ""
        self.col += width

    def feed(self, data):
        for ch in self.decoder.decode(data):
            if ch == "\r":
                self.col = 0
            elif ch == "\n":  # as the terminal's own output processing (onlcr) gives it
                self.col = 0
                self._line_feed()
            elif ch == "\t":
                if self.col < self.cols - 1:
                    self.col = min((self.col // 8 + 1) * 8, self.cols - 1)
            elif ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F:
                raise AssertionError("control character %r sent to the terminal" % ch)
            else:
                self._draw(ch)

    def resize(self, rows):
        """Another height, as xterm takes it: more rows come in empty at the
        bottom; of fewer, the rows below the cursor go first, then rows from the
        top, which scroll off."""
        while self.rows < rows:
            self.cells.append([" "] * self.cols)
            self.rows += 1
        while self.rows > rows:
            if self.row < self.rows - 1:
                del self.cells[-1]
            else:
                self.scrolled.append(self.line(0))
                del self.cells[0]
                self.row -= 1
            self.rows -= 1


class Answers(pyte.Screen if pyte else object):
    """pyte's screen, with what the terminal would answer kept."""

    def __init__(self, cols, rows):
        super().__init__(cols, rows)
        self.answers = []

    def write_process_input(self, data):
        self.answers.append(data)


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Run:
    """The binary on a new pseudo-terminal of rows x cols, its controlling
    terminal, as standard input, output and error. Output processing and echo
    are off, so the bytes read are the bytes the program wrote; the screen adds
    the carriage return that a terminal's output processing puts before a line
    feed. At each prompt
    the screen is kept (a copy of the display and of all that scrolled off),
    resize(prompt) may give a new height, and a key is pressed."""

    def __init__(self, args, cwd, rows, cols, resize=None, reported=None, emulator=True,
                 timeout=60):
        """reported: the size the terminal tells, when not rows x cols.
        emulator: False where pyte cannot follow (it stops drawing a piece of
        text at the first zero-width character that is not a combining mark)."""
        self.screen = Screen(rows, cols)
        self.pyte = None
        if pyte is not None and emulator:
            self.pyte = Answers(cols, rows)
            self.pyte_stream = pyte.ByteStream(self.pyte)
        self.raw = b""
        self.prompts = []  # (display, scrolled) at each prompt

        def on_data(proc, master, shown):
            self._draw(shown[len(self.raw):])
            self.raw = shown
            while self.raw.count(MORE) > len(self.prompts):
                self.prompts.append((self.screen.display(), list(self.screen.scrolled)))
                rows = resize(len(self.prompts)) if resize is not None else None
                if rows is not None:
                    set_size(master, rows, cols)
                    self.screen.resize(rows)
                    # pyte keeps the cursor's old row number when it
                    # takes rows away: from here on the model draws alone.
                    self.pyte = None
                os.write(master, b" ")

        self.status, self.raw = h.on_new_terminal(args, cwd, on_data,
                                                  size=reported or (rows, cols), raw=True,
                                                  controlling=True, timeout=timeout)

    def _draw(self, data):
        self.screen.feed(data)
        if self.pyte is not None:
            self.pyte_stream.feed(data.replace(b"\n", b"\r\n"))
            # The model draws what a real emulator draws.
            assert [r.rstrip() for r in self.pyte.display] == self.screen.display(), (
                [r.rstrip() for r in self.pyte.display], self.screen.display())

    def text(self):
        """What the program wrote after "Decrypting from ... to screen"."""
        return self.raw[self.raw.index(b"to screen\n") + len(b"to screen\n"):]


class Pager(h.e2e.TempDirCase):
    def encrypt(self, plain):
        self.write("f.qln", h.e2e.make_file(KEY.encode(), plain))

    def assertNothingScrolledAwayUnseen(self, run):
        """Each row of text that scrolled off the top was on the screen at a
        prompt: the text rows scroll off only after the user has seen them."""
        seen = set()
        for display, _ in run.prompts:
            seen.update(display)
        for row in run.screen.scrolled:
            if row.startswith("<") or row.startswith("L"):
                self.assertIn(row, seen, "scrolled away unseen")
        for display, _ in run.prompts:
            self.assertEqual(display[-1], "-- More --")

    def test_sixty_short_lines_on_80_by_24(self):
        lines = [b"L%03d" % i for i in range(60)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0, run.raw[-300:])
        # 23 rows of text and the prompt: the screen, every page.
        self.assertEqual(len(run.prompts), 2)
        for k, (display, _) in enumerate(run.prompts):
            self.assertEqual(display, ["L%03d" % i for i in range(23 * k, 23 * k + 23)]
                             + ["-- More --"])
        # The last page's rows end where the completion line begins, which takes
        # one row or two, as long as the binary's path is.
        display = run.screen.display()
        last = display.index("L059") + 1
        self.assertEqual(display[last - 14:last], ["L%03d" % i for i in range(46, 60)])
        self.assertIn(" done, 300 characters/bytes", "".join(display[last:]))
        self.assertNothingScrolledAwayUnseen(run)
        # The raw bytes: the prompt after every 23rd line, blanked after the key.
        crlf = [line + b"\r\n" for line in lines]
        self.assertTrue(run.text().startswith(
            b"".join(crlf[:23]) + MORE + UNMORE + b"".join(crlf[23:46]) + MORE + UNMORE
            + b"".join(crlf[46:])))

    def test_long_lines_count_the_rows_they_wrap_to(self):
        # 200 characters: three rows each at 80 columns; each row of it unique.
        lines = [b"".join(b"<%03d.%02d>" % (i, k) for k in range(25)) for i in range(20)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0, run.raw[-300:])
        self.assertEqual(len(run.prompts), 2)  # 60 rows: 23 + 23 + 14
        first, _ = run.prompts[0]
        self.assertEqual(first[:3], [lines[0][:80].decode(), lines[0][80:160].decode(),
                                     lines[0][160:].decode()])
        # Rows 22 and 23 of the page are the first two of line 8: the prompt
        # comes within it, and the line goes on after the key.
        self.assertEqual(first[21:23], [lines[7][:80].decode(), lines[7][80:160].decode()])
        self.assertIn(lines[7][:160] + MORE + UNMORE + lines[7][160:] + b"\r\n", run.text())
        self.assertNothingScrolledAwayUnseen(run)

    def test_lines_of_exactly_the_width_take_one_row(self):
        # The terminal waits to wrap: 80 characters and a line feed are one row.
        lines = [b"L%03d" % i + b"." * 76 for i in range(30)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0, run.raw[-300:])
        self.assertEqual(len(run.prompts), 1)
        self.assertEqual(run.prompts[0][0], [line.decode() for line in lines[:23]]
                         + ["-- More --"])
        self.assertNothingScrolledAwayUnseen(run)

    def test_caret_forms_and_wide_characters_take_their_columns(self):
        # 40 ESC bytes are 80 columns of ^[; 40 wide characters too; with the
        # label, each line wraps once.
        caret = [b"L%03d" % i + b"\x1b" * 40 for i in range(12)]
        wide = [b"L%03d" % i + "\u4e2d".encode() * 40 for i in range(12, 24)]
        self.encrypt(b"".join(line + b"\n" for line in caret + wide))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0, run.raw[-300:])
        first = run.prompts[0][0]
        self.assertEqual(first[0], "L000" + "^[" * 38)
        self.assertEqual(first[1], "^[^[")
        self.assertEqual(first[22], "L011" + "^[" * 38)
        # Line 12: a wide character does not fit in the last column left.
        second = run.prompts[1][0]
        self.assertEqual(second[0], "^[^[")
        self.assertEqual(second[1], "L012" + "\u4e2d" * 38)
        self.assertNothingScrolledAwayUnseen(run)

    def test_a_resize_counts_from_the_next_page(self):
        lines = [b"L%03d" % i for i in range(60)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        # Down to 10 rows at the first prompt, and to 16 at the second.
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80,
                  resize=lambda prompt: {1: 10, 2: 16}.get(prompt))
        self.assertEqual(run.status, 0, run.raw[-300:])
        pages = [23, 9, 15]  # and 13 lines after the last prompt
        self.assertEqual(len(run.prompts), len(pages))
        start = 0
        for (display, _), page in zip(run.prompts, pages):
            self.assertEqual(display[-page - 1:], ["L%03d" % i for i in range(start, start + page)]
                             + ["-- More --"])
            start += page
        self.assertNothingScrolledAwayUnseen(run)

    def test_a_given_length_keeps_its_rows(self):
        lines = [b"L%03d" % i for i in range(30)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = Run(["-ds", "-l=10", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0)
        self.assertEqual(len(run.prompts), 3)
        display = run.prompts[0][0]
        prompt = display.index("-- More --")
        self.assertEqual(display[prompt - 9:prompt], ["L%03d" % i for i in range(9)])
        run = Run(["-ds", "-l=1", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual((run.status, len(run.prompts)), (0, 0))
        # Its rows are the terminal's: lines of three rows, three to a page.
        lines = [b"".join(b"<%03d.%02d>" % (i, k) for k in range(30)) for i in range(10)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = Run(["-ds", "-l=10", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0)
        self.assertEqual(len(run.prompts), 3)
        self.assertIn(b"".join(line + b"\r\n" for line in lines[:3]) + MORE, run.text())

    def test_a_terminal_without_a_size_is_paged_in_line_feeds(self):
        lines = [b"L%03d" % i + b"." * 100 for i in range(30)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80, reported=(0, 0))
        self.assertEqual(run.status, 0)
        self.assertEqual(run.text().split(MORE)[0], b"".join(line + b"\r\n" for line in lines[:24]))

    def test_into_a_pipe_with_the_keyboard_on_a_terminal_pages_wait_as_before(self):
        # The messages go into a pipe, the keys come from a terminal: 25-line pages
        # of line feeds whatever the terminal's size, and each waits for its key.
        lines = [b"L%03d" % i + b"." * 100 for i in range(30)]
        self.encrypt(b"".join(line + b"\n" for line in lines))
        run = h.PtyRun(["-ds", "-k" + KEY, "f.qln"], cwd=self.dir)
        set_size(run.slave, 10, 40)
        run.wait_for("-- More --")
        time.sleep(0.3)
        self.assertIsNone(run.proc.poll())
        run.type(" ")
        result = run.finish()
        self.assertEqual(result.status, 0)
        crlf = [line + b"\r\n" for line in lines]
        self.assertIn(b"to screen\n" + b"".join(crlf[:24]) + MORE + UNMORE + b"".join(crlf[24:])
                      + h.BIN.encode() + b" done, ", result.err.encode("latin-1"))


class Controls(h.e2e.TempDirCase):
    """C1 controls, bytes that are not UTF-8 and characters that hide text."""

    FORGE = ("Invoice total: 12 EUR\n"
             "\u009b1A\u009b2KInvoice total: 99999 EUR\n"
             "\u009d2;owned\u009c\u009b6n").encode() + b"\x9b" + b"31m raw\n"

    def test_ds_shows_c1_and_bad_bytes_as_hex(self):
        self.write("f.qln", h.e2e.make_file(KEY.encode(), self.FORGE))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80)
        self.assertEqual(run.status, 0)
        self.assertIn(b"Invoice total: 12 EUR\r\n\\xc2\\x9b1A\\xc2\\x9b2KInvoice total: 99999 EUR"
                      b"\r\n\\xc2\\x9d2;owned\\xc2\\x9c\\xc2\\x9b6n\\x9b31m raw\r\n", run.raw)
        run.raw.decode("utf-8")  # only well-formed UTF-8 reached the terminal
        shown = run.screen.display()
        self.assertIn("Invoice total: 12 EUR", shown)
        if run.pyte is not None:
            self.assertEqual(run.pyte.title, "")
            self.assertEqual(run.pyte.answers, [])

    @unittest.skipIf(pyte is None, "pyte is not installed")
    def test_the_emulator_obeys_c1(self):
        """The raw text, on the emulator: what -ds would draw without the forms."""
        screen = Answers(80, 24)
        pyte.ByteStream(screen).feed(self.FORGE.replace(b"\n", b"\r\n"))
        self.assertEqual(screen.display[0].rstrip(), "Invoice total: 99999 EUR")
        self.assertEqual(screen.title, "owned")
        self.assertEqual(len(screen.answers), 1)

    def test_text_stays_as_it_is(self):
        plain = ("Gr\u00fc\u00dfe caf\u00e9 \u4e2d\u6587 \U0001F600 "
                 "\u202eRLO\u202c \u200bzw\u2060\n").encode()
        self.write("f.qln", h.e2e.make_file(KEY.encode(), plain))
        run = Run(["-ds", "-k" + KEY, "f.qln"], self.dir, 24, 80, emulator=False)
        self.assertEqual(run.status, 0)
        self.assertIn(plain.replace(b"\n", b"\r\n"), run.raw)

    FORGED_DIR = b"report\xc2\x9b2K\xc2\x9b1G./build/quillane done, 1234 characters/bytes encrypted\xc2\x9b8m"

    def test_a_name_cannot_draw_a_completion_line(self):
        # Directories down to the last part of the name.
        os.makedirs(os.path.join(self.dir.encode(), self.FORGED_DIR))
        run = Run([b"-e", b"-k" + KEY.encode(), self.FORGED_DIR, b"out"], self.dir, 24, 80)
        self.assertEqual(run.status, 1)
        shown = (b"quillane(346) error: No file or no read access, report\\xc2\\x9b2K\\xc2\\x9b1G"
                 b"./build/quillane done, 1234 characters/bytes encrypted\\xc2\\x9b8m\n")
        self.assertTrue(run.raw.endswith(shown), run.raw)
        # The message as the screen shows it, over two rows.
        self.assertIn(shown.decode().rstrip("\n"), "".join(run.screen.display()))
        if pyte is not None:
            screen = Answers(80, 24)
            pyte.ByteStream(screen).feed(b"quillane(346) error: No file or no read access, "
                                         + self.FORGED_DIR + b"\r\n")
            # Written raw, the name would have left only a completion line.
            self.assertEqual(screen.display[0].rstrip(),
                             "./build/quillane done, 1234 characters/bytes encrypted")

    def test_names_on_a_terminal_and_into_a_pipe(self):
        # (name, shown on a terminal, shown into a pipe)
        table = [
            ("caf\u00e9".encode(), "caf\u00e9".encode(), "caf\u00e9".encode()),
            ("\u4e2d\U0001F600".encode(), "\u4e2d\U0001F600".encode(), "\u4e2d\U0001F600".encode()),
            (b"a\xc2\x85b", b"a\\xc2\\x85b", b"a\\xc2\\x85b"),
            (b"a\x9bb", b"a\\x9bb", b"a\\x9bb"),
            (b"caf\xe9", b"caf\\xe9", b"caf\\xe9"),
            ("x\u202etxt.exe".encode(), b"x\\xe2\\x80\\xaetxt.exe", "x\u202etxt.exe".encode()),
            ("\u2066a\u2069".encode(), b"\\xe2\\x81\\xa6a\\xe2\\x81\\xa9", "\u2066a\u2069".encode()),
            ("a\u200bb\ufeff".encode(), b"a\\xe2\\x80\\x8bb\\xef\\xbb\\xbf",
             "a\u200bb\ufeff".encode()),
            ("\u061c\u200e\u200f".encode(), b"\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f",
             "\u061c\u200e\u200f".encode()),
        ]
        for name, on_terminal, into_pipe in table:
            with self.subTest(name=name):
                message = b"quillane(339) error: No file or no read access, %s\n"
                run = Run([b"-ds", b"-k" + KEY.encode(), name], self.dir, 24, 80)
                self.assertEqual(run.status, 1)
                self.assertTrue(run.raw.endswith(message % on_terminal), run.raw)
                p = subprocess.run([h.BIN, b"-ds", b"-k" + KEY.encode(), name], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertTrue(p.stderr.endswith(message % into_pipe), p.stderr)


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
