"""The command line from outside: banner, usage text, option errors, the checks on
file names, access tests, the data-disk pause and the program's names."""

import os
import shutil
import unittest
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (BIN, MORE, PLAINTEXT_PROMPT, SANITIZED, UNMORE, Result, TempDirCase,
                         Terminal, banner, done, fatal, main, make_file, nobody_binary,
                         open_file, run, run_parallel, usage)

KEY = b'k3y-Of-10c'
PLAIN = b'The quick brown fox\njumps over the lazy dog.\n'
B = banner()
U = usage()
UNEXPECTED = usage(error='unexpected option')
BOTH = 'Both -e and -d flags given.\n'


def k(key=KEY):
    return '-k' + key.decode()


class Table(TempDirCase):
    """Command lines that stop before any key is asked for."""

    CASES = [
        # what is asked for, with the exact stderr
        ([], B + U),
        (['-h'], B + U),
        (['-?'], B + U),
        (['-h', 'in', 'out'], B + U),
        (['in', 'out', '-?'], B + U),
        (['-e', '-h', 'in', 'out'], B + U),
        (['-h', '-E'], B + U),
        # letters outside the table
        (['-E', 'in', 'out'], B + UNEXPECTED),
        (['-D', 'in', 'out'], B + UNEXPECTED),
        (['-H'], B + UNEXPECTED),
        (['-'], B + UNEXPECTED),
        (['-x', 'in', 'out'], B + UNEXPECTED),
        (['-e', 'in', 'out', '-z'], B + UNEXPECTED),
        (['-e', '-d', '-E'], B + fatal(280, BOTH)),
        # two modes, in the order given
        (['-e', '-d', 'in', 'out'], B + fatal(280, BOTH)),
        (['-d', '-d', 'in', 'out'], B + fatal(280, BOTH)),
        (['-ds', '-d', 'in'], B + fatal(280, BOTH)),
        (['-d', '-e', 'in', 'out'], B + fatal(288, BOTH)),
        (['-e', '-e', 'in', 'out'], B + fatal(288, BOTH)),
        (['-eo', '-ek', 'in'], B + fatal(288, BOTH)),
        (['-ek', '-eo', 'in'], B + fatal(288, BOTH)),
        (['-e', '-d', '-h'], B + fatal(280, BOTH)),
        (['-d', '-e', '-?'], B + fatal(288, BOTH)),
        (['-do', 'in'], B + fatal(283, 'Plaintext can not overlay ciphertext.\n')),
        (['-d=o', 'in'], B + fatal(283, 'Plaintext can not overlay ciphertext.\n')),
        (['-dover', 'in', 'out'], B + fatal(283, 'Plaintext can not overlay ciphertext.\n')),
        # no mode
        (['in', 'out'], B + fatal(302, 'Neither -e(ncrypt) nor -d(ecrypt) flag given...\n')),
        (['-c'], B + fatal(302, 'Neither -e(ncrypt) nor -d(ecrypt) flag given...\n')),
        (['-f', 'in', 'out'], B + fatal(302, 'Neither -e(ncrypt) nor -d(ecrypt) flag given...\n')),
        (['-l=5', k()], B + fatal(302, 'Neither -e(ncrypt) nor -d(ecrypt) flag given...\n')),
        # names
        (['-e'], B + fatal(311, 'No file name given\n')),
        (['-d', '-c', '-l=3'], B + fatal(311, 'No file name given\n')),
        (['-ek', 'in', 'out'], B + fatal(316, 'Reading from keyboard, two file names given\n')),
        (['-ds', 'in', 'out'], B + fatal(317, 'Writing to screen, two file names given\n')),
        (['-eo', 'in', 'out'], B + fatal(318, 'Overlay flag, two file names given\n')),
        (['-e', 'in'], B + fatal(322, 'Second file name missing\n')),
        (['in', '-d'], B + fatal(322, 'Second file name missing\n')),
        # access, as root
        (['-e', 'missing', 'out'], B + fatal(346, 'No file or no read access, missing\n')),
        (['-d', 'missing', 'out'], B + fatal(346, 'No file or no read access, missing\n')),
        (['-ds', 'missing'], B + fatal(339, 'No file or no read access, missing\n')),
        (['-eo', 'missing'], B + fatal(343, 'No file or no read/write access, missing\n')),
        (['-e', 'in', 'IN'], B + fatal(348, 'File names equal, in IN\n')),
        (['-d', 'In', 'iN'], B + fatal(348, 'File names equal, In iN\n')),
        (['-e', 'in', 'in'], B + fatal(348, 'File names equal, in in\n')),
    ]

    def test_table(self):
        for args, expected in self.CASES:
            with self.subTest(args=args):
                self.write('in', PLAIN)
                self.write('In', PLAIN)
                r = self.run_here(args + ([k()] if args and '-h' not in args else []))
                self.assertRun(r, 1, expected)
                self.assertEqual(self.read('in'), PLAIN)
                self.assertEqual(sorted(os.listdir(self.dir)), ['In', 'in'])

    def test_open_failures_after_the_key(self):
        os.mkdir(self.path('adir'))
        self.write('in', PLAIN)
        cases = [
            (['-e', 'in', 'nodir/out'], fatal(483, "Can't open nodir/out for writing?\n")),
            (['-d', 'in', 'nodir/out'], fatal(483, "Can't open nodir/out for writing?\n")),
            (['-ek', 'nodir/out'], fatal(458, "Can't open nodir/out for writing?\n")),
            # A directory is refused by the access test already, before the key.
            (['-eo', 'adir'], fatal(343, "No file or no read/write access, adir\n")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_here(args + [k()]), 1, B + expected)
        self.assertEqual(sorted(os.listdir(self.dir)), ['adir', 'in'])


class SameFile(TempDirCase):
    """Another spelling, a symbolic link or a hard link of the input as output: stopped
    before anything is opened for writing, the input left as it was."""

    def test_same_file_by_other_names(self):
        os.mkdir(self.path('sub'))
        self.write('in', PLAIN)
        os.symlink('in', self.path('link'))
        os.link(self.path('in'), self.path('hard'))
        cases = [
            ['-e', 'in', './in'],
            ['-e', 'in', 'sub/../in'],
            ['-e', 'in', os.path.join(self.dir, 'in')],
            ['-e', 'in', 'link'],
            ['-e', 'link', 'in'],
            ['-e', 'in', 'hard'],
            ['-d', 'in', 'link'],
            ['-d', 'hard', './in'],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_here(args + [k()])
                self.assertRun(r, 1, B + fatal(348, 'File names equal, %s %s\n' % tuple(args[1:])))
                self.assertEqual(self.read('in'), PLAIN)
                self.assertTrue(os.path.islink(self.path('link')))
                self.assertEqual(os.stat(self.path('in')).st_nlink, 2)

    def test_an_existing_other_file_is_overwritten(self):
        self.write('in', PLAIN)
        self.write('out', b'old contents' * 100)
        r = self.run_here(['-e', k(), 'in', 'out'])
        self.assertRun(r, 0, B + 'Encrypting from in to out\n' + done(len(PLAIN)))
        self.assertEqual(open_file(KEY, self.read('out'))[0], PLAIN)


class Placement(TempDirCase):
    """Options before, between and after the names, and what is ignored."""

    def test_options_anywhere(self):
        self.write('in', PLAIN)
        self.write('third', b'untouched')
        layouts = [
            ['in', '-e', 'out1', k()],
            [k(), 'in', 'out2', '-e'],
            ['in', 'out3', '-e', k()],
            ['-ex', k(), 'in', 'out4'],          # text after -e other than k or o: plain -e
            ['-e=', 'in', 'out5', 'third', k()],  # a third name is never looked at
        ]
        jobs = [lambda a=a: self.run_here(a) for a in layouts]
        for args, r in zip(layouts, run_parallel(jobs)):
            out = [a for a in args if a.startswith('out')][0]
            with self.subTest(args=args):
                self.assertRun(r, 0, B + 'Encrypting from in to %s\n' % out + done(len(PLAIN)))
                plain, pad = open_file(KEY, self.read(out))
                self.assertEqual((plain, pad), (PLAIN, bytes(len(pad))))
        self.assertEqual(self.read('third'), b'untouched')
        self.assertEqual(self.read('in'), PLAIN)

    def test_decrypt_text_ignored_and_forms_with_equals(self):
        self.write('enc', make_file(KEY, PLAIN))
        r = self.run_here(['enc', '-dq', 'plain', k()])
        self.assertRun(r, 0, B + 'Decrypting from enc to plain\n' + done(len(PLAIN), 'decrypted'))
        self.assertEqual(self.read('plain'), PLAIN)
        r = self.run_here(['-d=s', k(), 'enc'])
        self.assertRun(r, 0, B + 'Decrypting from enc to screen\n'
                       + PLAIN.decode().replace('\n', '\r\n') + done(len(PLAIN), 'decrypted'))
        r = self.run_here(['-e=k', k(), 'typed'], stdin=b'hi\n\n')
        self.assertRun(r, 0, B + 'Encrypting from keyboard to typed\n' + PLAINTEXT_PROMPT
                       + '##\n\n' + done(3))
        self.assertEqual(open_file(KEY, self.read('typed'))[0], b'hi\n')


def pager_screen(plain, page):
    """What -ds shows when every pager prompt gets its key at once."""
    out, lines = [], 0
    for byte in plain:
        c = chr(byte)
        if c == '\n':
            out.append('\r')
        out.append(c)
        if c == '\n':
            noted, lines = lines, lines + 1
            if page >= 2 and noted + 2 == page:
                lines = 0
                out.append(MORE + UNMORE)
    return ''.join(out)


class PageLines(TempDirCase):
    """The -l forms, seen through the pager's prompts (with standard input closed, each
    prompt's wait ends at once)."""

    def test_forms(self):
        plain = b''.join(b'line %02d\n' % i for i in range(1, 31))
        self.write('enc', make_file(KEY, plain))
        forms = [
            ([], 25), (['-l'], 25), (['-l='], 25), (['-l0'], 25), (['-l=0'], 25),
            (['-l=2'], 2), (['-l2'], 2), (['-l=10'], 10), (['-l= 7'], 7), (['-l=+4x'], 4),
            (['-l=5', '-l=3'], 3), (['-l=-3'], -3), (['-l=1'], 1), (['-lx'], 25),
        ]
        for opts, page in forms:
            with self.subTest(opts=opts):
                r = self.run_here(['-ds', k(), 'enc'] + opts)
                self.assertRun(r, 0, B + 'Decrypting from enc to screen\n'
                               + pager_screen(plain, page) + done(len(plain), 'decrypted'))


class ProgramNames(TempDirCase):
    """The banner shows argv[0] whole; messages start with the last component without
    its extension; the completion line with the path cut at that extension."""

    NAMES = [
        # argv[0], program name, cut path
        ('quillane', 'quillane', 'quillane'),
        ('./build/quillane', 'quillane', './build/quillane'),
        ('/opt/q/quillane.bin', 'quillane', '/opt/q/quillane'),
        ('q.bin', 'q', 'q'),
        ('a.b.c', 'a.b', 'a.b'),
        ('.hidden', '.hidden', '.hidden'),
        ('dir.d/q', 'q', 'dir.d/q'),
        ('dir.d/.q', '.q', 'dir.d/.q'),
        ('dir.d/.q.x', '.q', 'dir.d/.q'),
        ('../up.d/tool.', 'tool', '../up.d/tool'),
    ]

    def test_names(self):
        self.write('enc', make_file(KEY, b''))
        for argv0, name, path in self.NAMES:
            with self.subTest(argv0=argv0):
                self.assertRun(self.run_here([], argv0=argv0), 1, banner(argv0) + usage(name))
                self.assertRun(self.run_here(['-e'], argv0=argv0), 1,
                               banner(argv0) + fatal(311, 'No file name given\n', name))
                r = self.run_here(['-d', k(), 'enc', 'out'], argv0=argv0)
                self.assertRun(r, 0, banner(argv0) + 'Decrypting from enc to out\n'
                               + done(0, 'decrypted', path))

    def test_copy_in_a_directory_with_a_dot(self):
        os.mkdir(self.path('x.d'))
        shutil.copy(BIN, self.path('x.d/q.bin'))
        self.write('in', PLAIN)
        r = run(['-e', k(), 'in', 'out'], argv0='x.d/q.bin', binary='x.d/q.bin', cwd=self.dir)
        self.assertRun(r, 0, banner('x.d/q.bin') + 'Encrypting from in to out\n'
                       + done(len(PLAIN), path='x.d/q'))
        r = run(['in', 'out'], argv0='x.d/q.bin', binary='x.d/q.bin', cwd=self.dir)
        self.assertRun(r, 1, banner('x.d/q.bin')
                       + fatal(302, 'Neither -e(ncrypt) nor -d(ecrypt) flag given...\n', 'q'))


class Unprivileged(TempDirCase):
    """Access tests as a user without rights to the files (root passes them all)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not shutil.which('setpriv'):
            raise unittest.SkipTest('setpriv is missing')
        cls.bindir, cls.binary = nobody_binary()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bindir, True)

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o777)

    def nobody(self, args, cwd=None):
        env = dict(os.environ)
        if SANITIZED:
            env['ASAN_OPTIONS'] = 'detect_leaks=0'
        return run(args, cwd=cwd or self.dir, binary=self.binary, as_nobody=True, env=env)

    def test_access(self):
        B2 = banner(self.binary)
        self.write('secret', PLAIN, 0o000)
        self.write('public', PLAIN, 0o644)
        self.write('readonly', PLAIN, 0o444)
        self.write('writeonly', PLAIN, 0o222)
        self.write('enc', make_file(KEY, PLAIN), 0o000)
        cases = [
            (['-e', 'secret', 'out'], fatal(346, 'No file or no read access, secret\n')),
            (['-d', 'enc', 'out'], fatal(346, 'No file or no read access, enc\n')),
            (['-e', 'public', 'readonly'], fatal(347, 'No write access, readonly\n')),
            (['-d', 'public', 'readonly'], fatal(347, 'No write access, readonly\n')),
            (['-ds', 'enc'], fatal(339, 'No file or no read access, enc\n')),
            (['-eo', 'readonly'], fatal(343, 'No file or no read/write access, readonly\n')),
            (['-eo', 'writeonly'], fatal(343, 'No file or no read/write access, writeonly\n')),
            (['-eo', 'secret'], fatal(343, 'No file or no read/write access, secret\n')),
            (['-ek', 'readonly'], fatal(336, 'No write access, readonly\n')),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertRun(self.nobody(args + [k()]), 1, B2 + expected)
        for name in ('secret', 'public', 'readonly', 'writeonly'):
            self.assertEqual(self.read(name), PLAIN)
        self.assertFalse(self.exists('out'))

    def test_unwritable_directory(self):
        B2 = banner(self.binary)
        locked = self.path('locked')
        os.mkdir(locked, 0o755)
        self.write('public', make_file(KEY, PLAIN), 0o644)
        r = self.nobody(['-d', k(), 'public', 'locked/out'])
        self.assertRun(r, 1, B2 + fatal(483, "Can't open locked/out for writing?\n"))
        r = self.nobody(['-ek', k(), 'locked/out'])
        self.assertRun(r, 1, B2 + fatal(458, "Can't open locked/out for writing?\n"))
        self.assertEqual(os.listdir(locked), [])
        # The same user can work where it may write.
        r = self.nobody(['-d', k(), 'public', 'out'])
        self.assertRun(r, 0, B2 + 'Decrypting from public to out\n'
                       + done(len(PLAIN), 'decrypted', self.binary))
        self.assertEqual(self.read('out'), PLAIN)


DISK = 'Insert data disk and press any key to continue...\n'


class DataDiskPause(TempDirCase):

    def test_key_typed_ahead_does_not_end_the_pause(self):
        self.write('enc', make_file(KEY, PLAIN))
        t = Terminal(['-f', '-d', k(), 'enc', 'out'], cwd=self.dir, delay=1)
        self.addCleanup(t.close)
        t.send('x')       # half a line: not yet readable in line mode, still typed ahead
        t.expect(DISK)
        t.quiet_for(0.5)
        self.assertFalse(self.exists('out'))
        t.key(' ')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + DISK + 'Decrypting from enc to out\n'
                         + done(len(PLAIN), 'decrypted'))
        self.assertEqual(self.read('out'), PLAIN)

    def test_pause_comes_before_the_access_tests(self):
        t = Terminal(['-f', '-d', k(), 'enc', 'out'], cwd=self.dir)
        self.addCleanup(t.close)
        t.expect(DISK)
        self.write('enc', make_file(KEY, PLAIN))   # the disk is in now
        t.key('\r')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + DISK + 'Decrypting from enc to out\n'
                         + done(len(PLAIN), 'decrypted'))
        self.assertEqual(self.read('out'), PLAIN)

    def test_closed_input_does_not_hang(self):
        self.write('enc', make_file(KEY, PLAIN))
        r = self.run_here(['-f', '-d', k(), 'enc', 'out'])
        self.assertRun(r, 0, B + DISK + 'Decrypting from enc to out\n'
                       + done(len(PLAIN), 'decrypted'))
        r = self.run_here(['-f', '-d', k(), 'missing', 'out'])
        self.assertRun(r, 1, B + DISK + fatal(346, 'No file or no read access, missing\n'))




if __name__ == '__main__':
    main()
