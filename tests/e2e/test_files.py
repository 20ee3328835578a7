"""Files from outside: the encrypted format against an independent Blowfish, every mode
end to end, the pager, devices as outputs, write failures and interrupts."""

import contextlib
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (MORE, is_char_device, PLAINTEXT_PROMPT, UNMORE, Running, TempDirCase, Terminal,
                         banner, bf_cbc, build_constant, done, encrypted_size, fatal, fsize_limit,
                         main, make_file, masked, open_file, passphrase_key, run_parallel,
                         swap_halves)

B = banner()
KEY = b'Ten-chars!'
P40 = 'a pass-phrase of forty characters, yes!!'
MIB = 1 << 20
WRITE_ERROR = 'Error writing to %s\n'
INTERRUPTED = 'Interrupted, quitting\n'


def key_option(key):
    return '-k' + key.decode() if len(key) <= 16 else '-p' + key.decode()


def encrypting(src='in', dst='out'):
    return 'Encrypting from %s to %s\n' % (src, dst)


def decrypting(src='enc', dst='out'):
    return 'Decrypting from %s to %s\n' % (src, dst)


class Oracle(unittest.TestCase):
    """The independent Blowfish agrees with the published vector and with OpenSSL's
    command line, so that the tests below judge the tool and not the oracle."""

    def test_published_vector(self):
        # all-zero key and block: 4EF99745 6198DD78, each half stored low byte first
        self.assertEqual(bf_cbc(bytes(8), bytes(8), bytes(8), True).hex(), '4597f94e78dd9861')

    def test_command_line_agrees(self):
        key, iv, data = os.urandom(16), os.urandom(8), os.urandom(64)
        try:
            r = subprocess.run(['openssl', 'enc', '-bf-cbc', '-provider', 'legacy', '-provider',
                                'default', '-K', key.hex(), '-iv', swap_halves(iv).hex(),
                                '-nopad'], input=swap_halves(data), capture_output=True,
                               timeout=30)
        except FileNotFoundError:
            self.skipTest('no openssl command')
        if r.returncode != 0:
            self.skipTest('openssl cannot do Blowfish here: %r' % r.stderr[:200])
        self.assertEqual(swap_halves(r.stdout), bf_cbc(key, iv, data, True))


class Format(TempDirCase):

    def encrypt(self, name, plaintext, key):
        src, dst = name + '.in', name + '.out'
        self.write(src, plaintext)
        return self.run_here(['-e', key_option(key), src, dst]), src, dst

    def check_encrypted(self, r, src, dst, plaintext, key):
        n = len(plaintext)
        if n == 0:
            self.assertRun(r, 0, B + encrypting(src, dst) + done(0))
            self.assertFalse(self.exists(dst), 'an output without data is removed')
            return
        self.assertRun(r, 0, B + encrypting(src, dst) + done(n))
        data = self.read(dst)
        self.assertEqual(len(data), encrypted_size(n))
        plain, pad = open_file(key, data)
        self.assertEqual(plain, plaintext)
        self.assertEqual(pad, bytes(len(pad)), 'the last block is filled with zero bytes')
        self.assertEqual(self.read(src), plaintext)

    def test_sizes(self):
        jobs = [lambda n=n: self.encrypt('s%d' % n, os.urandom(n), KEY)[0]
                for n in (1, 7, 8, 9)]
        sizes = {}
        for n, r in zip((1, 7, 8, 9), run_parallel(jobs)):
            self.assertEqual(r.status, 0, r)
            sizes[n] = os.path.getsize(self.path('s%d.out' % n))
        self.assertEqual(sizes, {1: 17, 7: 23, 8: 16, 9: 25})

    def test_tool_files_open_with_the_oracle(self):
        cases = [(n, KEY) for n in range(41)]
        cases += [(n, passphrase_key(P40)) for n in (0, 1, 7, 8, 9, 16, 17, 40)]
        cases += [(MIB + 3, KEY), (MIB + 8, passphrase_key(P40))]
        plains = [os.urandom(n) for n, _ in cases]

        def job(i):
            n, key = cases[i]
            self.write('t%d.in' % i, plains[i])
            src, dst = 't%d.in' % i, 't%d.out' % i
            opt = key_option(key) if key == KEY else '-p' + P40
            return self.run_here(['-e', opt, src, dst])

        results = run_parallel([lambda i=i: job(i) for i in range(len(cases))])
        for i, r in enumerate(results):
            n, key = cases[i]
            with self.subTest(n=n, passphrase=key != KEY):
                self.check_encrypted(r, 't%d.in' % i, 't%d.out' % i, plains[i], key)

    def test_oracle_files_open_with_the_tool(self):
        cases = [(n, KEY) for n in range(41)]
        cases += [(n, passphrase_key(P40)) for n in (1, 8, 23)]
        cases += [(MIB + 3, KEY), (MIB, passphrase_key(P40))]
        for n, key in cases:
            with self.subTest(n=n, passphrase=key != KEY):
                plain = os.urandom(n)
                self.write('enc', make_file(key, plain))
                opt = key_option(key) if key == KEY else '-p' + P40
                r = self.run_here(['-d', opt, 'enc', 'out'])
                self.assertRun(r, 0, B + decrypting() + done(n, 'decrypted'))
                if n:
                    self.assertEqual(self.read('out'), plain)
                else:
                    self.assertFalse(self.exists('out'))

    def test_trailer_contents_do_not_matter(self):
        plain = b'seventeen bytes!!'
        for trailer in (b'\0', b'\xff', b'A'):
            with self.subTest(trailer=trailer):
                self.write('enc', make_file(KEY, plain, trailer=trailer))
                r = self.run_here(['-d', key_option(KEY), 'enc', 'out'])
                self.assertRun(r, 0, B + decrypting() + done(17, 'decrypted'))
                self.assertEqual(self.read('out'), plain)

    def test_inputs_without_plaintext(self):
        cases = [
            (b'', 1, fatal(533, 'Error reading from enc\n')),
            (os.urandom(5), 1, fatal(533, 'Error reading from enc\n')),
            (os.urandom(7), 1, fatal(533, 'Error reading from enc\n')),
            (os.urandom(8), 0, done(0, 'decrypted')),
            (os.urandom(11), 0, done(0, 'decrypted')),
            (os.urandom(15), 0, done(0, 'decrypted')),
        ]
        for data, status, tail in cases:
            with self.subTest(length=len(data)):
                self.write('enc', data)
                self.assertRun(self.run_here(['-d', key_option(KEY), 'enc', 'out']), status,
                               B + decrypting() + tail)
                self.assertFalse(self.exists('out'))
                self.assertEqual(self.read('enc'), data)

    def test_input_that_cannot_be_read_is_not_done(self):
        # A directory opens but cannot be read: the run must not pass off what it got
        # as a complete result. The access test refuses it before anything is opened.
        os.mkdir(self.path('adir'))
        cases = [
            (['-e', 'adir', 'out'], fatal(346, 'No file or no read access, adir\n')),
            (['-d', 'adir', 'out'], fatal(346, 'No file or no read access, adir\n')),
        ]
        for args, tail in cases:
            with self.subTest(args=args):
                r = self.run_here(args[:1] + [key_option(KEY)] + args[1:])
                self.assertRun(r, 1, B + tail)
                self.assertFalse(self.exists('out'))

    def test_two_encryptions_differ(self):
        plain = b'same plaintext, twice'
        self.write('in', plain)
        r1, r2 = run_parallel([lambda: self.run_here(['-e', key_option(KEY), 'in', 'a']),
                               lambda: self.run_here(['-e', key_option(KEY), 'in', 'b'])])
        self.assertEqual((r1.status, r2.status), (0, 0))
        a, b = self.read('a'), self.read('b')
        self.assertNotEqual(a[:8], b[:8], 'a fresh vector each time')
        self.assertNotEqual(a[8:], b[8:])
        self.assertEqual(open_file(KEY, a)[0], plain)
        self.assertEqual(open_file(KEY, b)[0], plain)

    def test_wrong_key_is_not_detected(self):
        plain = os.urandom(100)
        self.write('enc', make_file(KEY, plain))
        r = self.run_here(['-d', '-kWrong-Key', 'enc', 'out'])
        self.assertRun(r, 0, B + decrypting() + done(100, 'decrypted'))
        self.assertEqual(len(self.read('out')), 100)
        self.assertNotEqual(self.read('out'), plain)


class InPlace(TempDirCase):

    def test_round_trips(self):
        sizes = list(range(41)) + [4096, MIB + 3]
        plains = {n: os.urandom(n) for n in sizes}
        for n in sizes:
            self.write('f%d' % n, plains[n])
        results = run_parallel([lambda n=n: self.run_here(['-eo', key_option(KEY), 'f%d' % n])
                                for n in sizes])
        for n, r in zip(sizes, results):
            name = 'f%d' % n
            with self.subTest(n=n):
                self.assertRun(r, 0, B + encrypting(name, name) + done(n))
                if n == 0:
                    self.assertFalse(self.exists(name), 'an output without data is removed')
                    continue
                data = self.read(name)
                self.assertEqual(len(data), encrypted_size(n))
                plain, pad = open_file(KEY, data)
                self.assertEqual(plain, plains[n])
                self.assertEqual(pad, bytes(len(pad)))

    def test_pass_phrase_and_back(self):
        plain = os.urandom(1000)
        self.write('f', plain)
        r = self.run_here(['-eo', '-p' + P40, 'f'])
        self.assertRun(r, 0, B + encrypting('f', 'f') + done(1000))
        self.assertEqual(open_file(passphrase_key(P40), self.read('f'))[0], plain)
        r = self.run_here(['-d', '-p' + P40, 'f', 'g'])
        self.assertRun(r, 0, B + decrypting('f', 'g') + done(1000, 'decrypted'))
        self.assertEqual(self.read('g'), plain)


class Keyboard(TempDirCase):
    """-ek with the keystrokes from a pipe."""

    def check(self, args, stdin, screen, plaintext):
        r = self.run_here(['-ek', key_option(KEY)] + args + ['out'], stdin=stdin)
        head = B + encrypting('keyboard') + PLAINTEXT_PROMPT
        if plaintext is None:
            self.assertRun(r, 1, head + screen)
            self.assertFalse(self.exists('out'))
            return
        self.assertRun(r, 0, head + screen + done(len(plaintext)))
        if plaintext:
            self.assertEqual(open_file(KEY, self.read('out'))[0], plaintext)
        else:
            self.assertFalse(self.exists('out'))

    def test_typed_text(self):
        line600 = ''.join(chr(33 + i % 94) for i in range(600))
        cases = [
            ([], b'hello\nworld\n\n', '#####\n#####\n\n', b'hello\nworld\n'),
            ([], b'xyz\n\n', '###\n\n', b'xyz\n'),
            ([], b'\nnot read\n\n', '\n', b''),
            ([], b'0123456789\n\n', masked('0123456789') + '\n', b'0123456789\n'),
            ([], b'a\nb\nc\nd\ne\n\n', '#\n' * 5 + '\n', b'a\nb\nc\nd\ne\n'),
            ([], b'tab\there\n\n', '#######\n\n', b'tabhere\n'),
            # a masked line ends by itself at 512 characters
            ([], line600.encode() + b'\n\n', masked(line600[:512]) + masked(line600[512:])
             + '\n', (line600[:512] + '\n' + line600[512:] + '\n').encode()),
            # the end of input in the masked read is an error
            ([], b'hello\n', '#####\n' + fatal(808, 'Error reading console, quitting\n'), None),
            ([], b'', fatal(808, 'Error reading console, quitting\n'), None),
            # the clear read shows nothing; the end of input ends the text
            (['-c'], b'hello\nworld\n\n', '', b'hello\nworld\n'),
            (['-c'], b'hello\nlast', '', b'hello\nlast\n'),
            (['-c'], b'', '', b''),
            (['-c'], line600.encode() + b'\n\n', '',
             (line600[:513] + '\n' + line600[513:] + '\n').encode()),
        ]
        for args, stdin, screen, plaintext in cases:
            with self.subTest(args=args, stdin=stdin[:30]):
                self.check(args, stdin, screen, plaintext)

    def test_on_a_terminal(self):
        t = Terminal(['-ek', key_option(KEY), 'out'], cwd=self.dir)
        self.addCleanup(t.close)
        t.expect(PLAINTEXT_PROMPT)
        t.type_masked('hello world')
        t.type_masked('line two')
        t.key('\r', '\n')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + encrypting('keyboard') + PLAINTEXT_PROMPT
                         + masked('hello world') + masked('line two') + '\n' + done(21))
        self.assertEqual(open_file(KEY, self.read('out'))[0], b'hello world\nline two\n')

    def test_empty_first_line_on_a_terminal(self):
        t = Terminal(['-ek', key_option(KEY), 'out'], cwd=self.dir)
        self.addCleanup(t.close)
        t.expect(PLAINTEXT_PROMPT)
        t.key('\r', '\n')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + encrypting('keyboard') + PLAINTEXT_PROMPT + '\n' + done(0))
        self.assertFalse(self.exists('out'))


def lines(count):
    return b''.join(b'line %02d of the text\n' % i for i in range(1, count + 1))


def crlf(data):
    return data.decode('latin-1').replace('\n', '\r\n')


class Screen(TempDirCase):

    def terminal(self, args, **kw):
        t = Terminal(args, cwd=self.dir, **kw)
        self.addCleanup(t.close)
        return t

    def test_bytes_are_shown_unchanged_with_cr_before_lf(self):
        plain = b'dos line\r\nbytes \x01\x1b\x7f\x80\xff\nno end'
        self.write('enc', make_file(KEY, plain))
        r = self.run_here(['-ds', key_option(KEY), 'enc'])
        self.assertRun(r, 0, B + decrypting('enc', 'screen')
                       + 'dos line\r\r\nbytes \x01\x1b\x7f\x80\xff\r\nno end'
                       + done(len(plain), 'decrypted'))
        self.assertEqual(os.listdir(self.dir), ['enc'])

    def test_nothing_to_show_removes_nothing(self):
        for data in (make_file(KEY, b''), make_file(KEY, b'')[:8] + b'abc'):
            self.write('enc', data)
            r = self.run_here(['-ds', key_option(KEY), 'enc'])
            self.assertRun(r, 0, B + decrypting('enc', 'screen') + done(0, 'decrypted'))
            self.assertEqual(self.read('enc'), data)

    def test_pager_waits_after_the_24th_line(self):
        plain = lines(30)
        self.write('enc', make_file(KEY, plain))
        t = self.terminal(['-ds', key_option(KEY), 'enc'])
        t.expect(MORE)
        self.assertEqual(t.screen, B + decrypting('enc', 'screen') + crlf(lines(24)) + MORE)
        t.quiet_for(0.5)
        t.key('x', UNMORE)
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + decrypting('enc', 'screen') + crlf(lines(24)) + MORE
                         + UNMORE + crlf(plain[len(lines(24)):]) + done(len(plain), 'decrypted'))

    def test_keys_typed_ahead_do_not_pass_a_prompt(self):
        plain = lines(3)
        self.write('enc', make_file(KEY, plain))
        t = self.terminal(['-ds', '-l=2', key_option(KEY), 'enc'], delay=1)
        t.send('abc')
        t.send(' \r')
        expected = B + decrypting('enc', 'screen')
        for i in range(1, 4):
            expected += crlf(lines(i)[len(lines(i - 1)):]) + MORE
            t.expect(MORE)
            self.assertEqual(t.screen, expected)
            t.quiet_for(0.4)
            t.send('zz')      # two keys: the second must not pass the next prompt
            t.expect(UNMORE)
            expected += UNMORE
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, expected + done(len(plain), 'decrypted'))

    def test_ctrl_c_at_the_pager(self):
        self.write('enc', make_file(KEY, lines(30)))
        log = self.path('stty')
        t = self.terminal(['-ds', key_option(KEY), 'enc'], stty_log=log)
        t.expect(MORE)
        t.wait_raw()
        t.send('\x03')
        t.expect(fatal(600, INTERRUPTED), timeout=10)
        t.expect('STATUS=1\n')
        t.finish()
        self.assertRegex(t.screen, '^' + re.escape(B + decrypting('enc', 'screen')
                                                   + crlf(lines(24)) + MORE)
                         + r'(\n|          \r)?' + re.escape(fatal(600, INTERRUPTED))
                         + 'STATUS=1\n$')
        with open(log + '.before') as f1, open(log + '.after') as f2:
            self.assertEqual(f1.read(), f2.read())
        self.assertTrue(self.exists('enc'))


class Devices(TempDirCase):
    """Outputs that are not regular files are written to but never removed or rubbed out.
    The tests use device nodes of their own where they can, so that a fault cannot take
    the system's away."""

    def node(self, name, minor):
        path = self.path(name)
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
            with open(path, 'wb'):
                pass
        except OSError as e:
            self.skipTest('cannot make device nodes here: %s' % e)
        return name

    def assertDevice(self, name):
        self.assertTrue(is_char_device(self.path(name)), '%s is gone' % name)

    def test_empty_decryption_into_a_null_device(self):
        null = self.node('null', 3)
        self.write('enc', make_file(KEY, b''))
        r = self.run_here(['-d', key_option(KEY), 'enc', null])
        self.assertRun(r, 0, B + decrypting('enc', null) + done(0, 'decrypted'))
        self.assertDevice(null)
        self.write('empty', b'')
        r = self.run_here(['-e', key_option(KEY), 'empty', null])
        self.assertRun(r, 0, B + encrypting('empty', null) + done(0))
        self.assertDevice(null)
        self.write('in', b'some data')
        r = self.run_here(['-e', key_option(KEY), 'in', null])
        self.assertRun(r, 0, B + encrypting('in', null) + done(9))
        self.assertDevice(null)

    def test_full_device(self):
        full = self.node('full', 7)
        self.write('in', b'x' * 100)
        cases = [
            (['-e', 'in', full], encrypting('in', full) + fatal(506, WRITE_ERROR % full)),
            (['-d', 'enc8', full], decrypting('enc8', full) + fatal(555, WRITE_ERROR % full)),
            (['-d', 'enc9', full], decrypting('enc9', full) + fatal(540, WRITE_ERROR % full)),
            (['-d', 'enc1', full], decrypting('enc1', full) + fatal(540, WRITE_ERROR % full)),
            (['-d', 'big', full], decrypting('big', full) + fatal(540, WRITE_ERROR % full)),
            (['-ek', full], encrypting('keyboard', full) + PLAINTEXT_PROMPT
             + fatal(506, WRITE_ERROR % full)),
        ]
        self.write('enc8', make_file(KEY, b'8 bytes!'))
        self.write('enc9', make_file(KEY, b'9 bytes!!'))
        self.write('enc1', make_file(KEY, b'1'))
        self.write('big', make_file(KEY, bytes(4 * MIB)))
        for args, tail in cases:
            with self.subTest(args=args):
                r = self.run_here(args[:1] + [key_option(KEY)] + args[1:], stdin=b'abc\n\n')
                self.assertRun(r, 1, B + tail)
                self.assertDevice(full)

    def test_the_system_null_device(self):
        if os.geteuid() != 0:
            self.skipTest('only root could lose it')
        self.write('enc', make_file(KEY, b''))
        # A node of our own first: a tool that would remove it never meets the real one.
        null = self.node('null', 3)
        r = self.run_here(['-d', key_option(KEY), 'enc', null])
        self.assertRun(r, 0, B + decrypting('enc', null) + done(0, 'decrypted'))
        self.assertDevice(null)
        try:
            r = self.run_here(['-d', key_option(KEY), 'enc', '/dev/null'])
        finally:
            if not is_char_device('/dev/null'):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink('/dev/null')
                os.mknod('/dev/null', 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                os.chmod('/dev/null', 0o666)
                self.fail('/dev/null was removed (and has been put back)')
        self.assertRun(r, 0, B + decrypting('enc', '/dev/null') + done(0, 'decrypted'))


class WriteFailures(TempDirCase):
    """A file size limit makes writes fail where the test wants them to: at the vector,
    in the middle of the pass, at the last block (flushed before any trailer, so that
    the message names what was lost) or at the trailer. The run stops with
    the message of that point, never says "done", and leaves no output behind."""

    def test_new_outputs(self):
        big = bytes(MIB)
        # Large enough for the writer and worker threads (on two CPUs too), and at
        # least twelve chunks long; the limits fall in later chunks of the output, at
        # a chunk's first block and in its middle. (Even limits: the rub-out writes 2-byte
        # words, and an odd length's last word would cross the limit and bring its
        # warning.)
        chunk = build_constant('block_source_chunk_bytes')
        threads_from = build_constant('pipeline_min_input_bytes_two_cpus')
        bigger = os.urandom(max(threads_from + MIB, 12 * chunk) + 5)

        def in_a_later_chunk(mode, limit, line, where):
            # A case of bigger whose limit falls in a later chunk, where it says:
            # checked against the build's chunk itself, however the limit is written.
            built = build_constant('block_source_chunk_bytes')
            k, offset = divmod(limit, built)
            self.assertTrue(1 <= k and limit < len(bigger), (mode, limit))
            if where == 'first block':
                self.assertLessEqual(offset, 8, (mode, limit, 'not in a first block'))
            else:  # well inside: two blocks or more from either end
                self.assertTrue(16 <= offset <= built - 16, (mode, limit, 'not inside a chunk'))
            return (mode, bigger, limit, line)

        cases = [
            # mode, plaintext, limit, line
            ('-e', b'x' * 16, 0, 506),
            ('-e', b'x' * 16, 8, 516),
            ('-e', b'x' * 8, 8, 516),
            ('-e', b'x' * 9, 16, 516),           # the short last block is flushed
            ('-e', b'x' * 9, 24, 522),
            ('-e', b'x' * 17, 32, 522),
            ('-e', big, 64 * 1024, 516),
            ('-d', b'x' * 8, 0, 555),
            ('-d', b'x' * 16, 8, 555),
            ('-d', b'x' * 9, 8, 540),
            ('-d', b'x' * 1, 0, 540),
            ('-d', big, 64 * 1024, 540),
            in_a_later_chunk('-e', 5 * chunk + 8, 516, 'first block'),
            in_a_later_chunk('-e', 9 * chunk + chunk // 2, 516, 'middle'),
            in_a_later_chunk('-d', 6 * chunk, 540, 'first block'),
            in_a_later_chunk('-d', 11 * chunk + 12344, 540, 'middle'),
            ('-ek', b'', 0, 506),
            ('-ek', b'abcdefg\n\n', 8, 516),
            ('-ek', b'hello\n\n', 8, 516),
            ('-ek', b'hello\n\n', 16, 522),
        ]

        def job(i):
            mode, plain, limit, _ = cases[i]
            src, dst = 'in%d' % i, 'out%d' % i
            if mode == '-e':
                self.write(src, plain)
            elif mode == '-d':
                self.write(src, make_file(KEY, plain))
            args = [mode, key_option(KEY)] + ([src] if mode != '-ek' else []) + [dst]
            return self.run_here(args, stdin=plain if mode == '-ek' else b'',
                                 preexec_fn=fsize_limit(limit))

        results = run_parallel([lambda i=i: job(i) for i in range(len(cases))])
        for i, r in enumerate(results):
            mode, plain, limit, line = cases[i]
            dst = 'out%d' % i
            with self.subTest(mode=mode, length=len(plain), limit=limit):
                if mode == '-e':
                    head = encrypting('in%d' % i, dst)
                elif mode == '-d':
                    head = decrypting('in%d' % i, dst)
                else:
                    head = encrypting('keyboard', dst) + PLAINTEXT_PROMPT
                    if limit:
                        head += ''.join(masked(l.decode()) if l else '\n'
                                        for l in plain.split(b'\n')[:-1])
                self.assertRun(r, 1, B + head + fatal(line, WRITE_ERROR % dst))
                self.assertFalse(self.exists(dst), 'the incomplete output is rubbed out')

    def test_in_place_needs_room_first(self):
        cases = []
        for n in (1, 8, 9, 100, MIB + 3):
            grown = encrypted_size(n)
            cases += [(n, n, False), (n, grown - 1, False), (n, grown, True)]
        plains = [os.urandom(n) for n, _, _ in cases]
        for i, p in enumerate(plains):
            self.write('f%d' % i, p)
        results = run_parallel([
            lambda i=i: self.run_here(['-eo', key_option(KEY), 'f%d' % i],
                                      preexec_fn=fsize_limit(cases[i][1]))
            for i in range(len(cases))])
        for i, r in enumerate(results):
            n, limit, fits = cases[i]
            name = 'f%d' % i
            with self.subTest(n=n, limit=limit):
                if fits:
                    self.assertRun(r, 0, B + encrypting(name, name) + done(n))
                    self.assertEqual(open_file(KEY, self.read(name))[0], plains[i])
                else:
                    self.assertEqual(r.status, 1, r)
                    self.assertRegex(r.err, '^' + re.escape(B) + '(%s)?' % re.escape(
                        encrypting(name, name)) + re.escape(
                            fatal(476, 'No room to encrypt %s in place\n' % name)) + '$')
                    self.assertEqual(self.read(name), plains[i], 'the file is left as it was')

    def test_vanished_output(self):
        run = Running(['-ek', key_option(KEY), 'out'], cwd=self.dir)
        run.wait_for(PLAINTEXT_PROMPT)
        os.unlink(self.path('out'))
        run.write(b'hello\n\n')
        r = run.finish()
        self.assertRun(r, 1, B + encrypting('keyboard') + PLAINTEXT_PROMPT + '#####\n\n'
                       + fatal(562, WRITE_ERROR % 'out'))
        self.assertFalse(self.exists('out'))


class Interrupts(TempDirCase):
    """A signal in the middle of a pass. The run is stopped while it works, the signal
    queued and the run let go, so that the signal lands mid-pass every time."""

    def interrupt_mid_pass(self, run, started, sig):
        run.wait_until(started, 'start of the pass')
        run.signal(signal.SIGSTOP)
        self.assertIsNone(run.proc.poll())
        self.assertNotIn('done', run.err)
        run.signal(sig)
        run.signal(signal.SIGCONT)
        return run.finish()

    def size_at_least(self, name, n):
        def check():
            try:
                return os.path.getsize(self.path(name)) >= n
            except FileNotFoundError:
                return False
        return check

    def test_new_output_is_removed(self):
        with open(self.path('in'), 'wb') as f:
            f.truncate(512 * MIB)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                run = Running(['-e', key_option(KEY), 'in', 'out'], cwd=self.dir)
                r = self.interrupt_mid_pass(run, self.size_at_least('out', 8), sig)
                self.assertRun(r, 1, B + encrypting() + fatal(600, INTERRUPTED))
                self.assertFalse(self.exists('out'))

    def test_decryption_output_is_removed(self):
        with open(self.path('enc'), 'wb') as f:    # any bytes decrypt, if to nonsense
            f.truncate(512 * MIB)
        run = Running(['-d', key_option(KEY), 'enc', 'out'], cwd=self.dir)
        r = self.interrupt_mid_pass(run, self.size_at_least('out', 1), signal.SIGTERM)
        self.assertRun(r, 1, B + decrypting() + fatal(600, INTERRUPTED))
        self.assertFalse(self.exists('out'))

    def test_in_place_pass_completes_and_keeps_the_file(self):
        n = 256 * MIB + 5
        with open(self.path('big'), 'wb') as f:
            f.truncate(n)

        def started():
            with open(self.path('big'), 'rb') as f:
                return f.read(8) != bytes(8)

        run = Running(['-eo', key_option(KEY), 'big'], cwd=self.dir)
        r = self.interrupt_mid_pass(run, started, signal.SIGTERM)
        self.assertRun(r, 1, B + encrypting('big', 'big') + fatal(600, INTERRUPTED))
        self.assertTrue(self.exists('big'), 'the file encrypted in place is kept')
        self.assertEqual(os.path.getsize(self.path('big')), encrypted_size(n))
        blocks = (n + 7) // 8
        with open(self.path('big'), 'rb') as f:
            # every 4 MiB and the last block: all of it is ciphertext of zero bytes
            for index in list(range(1, blocks, MIB // 2)) + [blocks - 1, blocks]:
                f.seek(8 * (index - 1))
                chain, block = f.read(8), f.read(8)
                self.assertEqual(bf_cbc(KEY, chain, block, False), bytes(8),
                                 'block %d is not encrypted' % index)

    def test_typed_text_output_is_removed(self):
        run = Running(['-ek', key_option(KEY), 'out'], cwd=self.dir)
        run.wait_for(PLAINTEXT_PROMPT)
        run.write(b'confidential\n')
        run.wait_for(masked('confidential'))
        self.assertTrue(self.exists('out'))
        run.signal(signal.SIGTERM)
        r = run.finish()
        self.assertRun(r, 1, B + encrypting('keyboard') + PLAINTEXT_PROMPT
                       + masked('confidential') + fatal(600, INTERRUPTED))
        self.assertFalse(self.exists('out'))


if __name__ == '__main__':
    main()
