"""The bash completion from outside: an interactive bash on a pseudo-terminal sources
completions/quillane.bash, and each case types a command line with a TAB in it. What
the line holds when Enter is pressed shows what TAB inserted: a space after -k, -p or
-l= would make the text typed next a word of its own (a key taken as a file name)."""

import os
import re
import shutil
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import TIMEOUT, TempDirCase, _bindir, main, open_file, pexpect

COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                          'completions', 'quillane.bash')
KEY = b'secret12'
TEXT = b'what TAB must not give away\n'


class Shell:
    """bash -i on a pseudo-terminal, without the user's start-up files or key bindings,
    with the completion loaded. run() types a line and returns the words the command
    received, as ARGS: [word][word]..."""

    PROMPT = 'PROMPT> '

    def __init__(self, cwd, env):
        env = dict(env, PS1=self.PROMPT, INPUTRC=os.devnull, TERM='dumb', HISTFILE=os.devnull)
        self.child = pexpect.spawn('bash', ['--norc', '--noprofile', '-i'], cwd=cwd, env=env,
                                   echo=False, timeout=TIMEOUT, encoding='latin-1',
                                   dimensions=(25, 200))
        self.child.expect_exact(self.PROMPT)
        self.command('bind "set bell-style none"; bind "set show-all-if-ambiguous off"')
        self.command('source %s && complete -p quillane' % shlex_quote(COMPLETION))

    def command(self, line):
        self.child.sendline(line)
        self.child.expect_exact(self.PROMPT)
        return self.child.before

    def close(self):
        self.child.close(force=True)


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Completion(TempDirCase):

    # (typed, with \t for TAB; the words the command gets)
    CASES = [
        # Options that take their text in the same word: no space after them.
        ('-k\tsecret12', ['-ksecret12']),
        ('-p\tX', ['-pX']),
        ('-l\t40', ['-l=40']),
        ('-l=\t40', ['-l=40']),
        ('-k=\tX', ['-k=X']),
        # Inside a secret or a page length nothing is offered, not even a file name
        # (the scratch directory holds "-ksecret12.txt" and "-l40.txt").
        ('-ksecr\tX', ['-ksecrX']),
        ('-psecr\tX', ['-psecrX']),
        ('-l4\tX', ['-l4X']),
        # The word after a lone -k or -p: a secret typed after a space by mistake.
        # No file name is offered, though "afile" is the one name beginning with a.
        ('-k a\tX', ['-k', 'aX']),
        ('-p a\tX', ['-p', 'aX']),
        ('-e -k a\tX', ['-e', '-k', 'aX']),
        # The other options and file names complete as usual, with a space.
        ('-ek\tnote', ['-ek', 'note']),
        ('-eo\tX', ['-eo', 'X']),
        ('-c\tX', ['-c', 'X']),
        ('-e af\tX', ['-e', 'afile', 'X']),
        ('-e -ksecret12 af\tX', ['-e', '-ksecret12', 'afile', 'X']),
        # A name that begins with '-' is offered with ./ in front: bare, it would be
        # read as an option (-dashfile as a second -d). Also after an opening quote,
        # which the shell removes; a directory gets its '/' and no space.
        ('-e -da\tX', ['-e', './-dashfile', 'X']),
        ('-e "-da\tX', ['-e', './-dashfile', 'X']),
        ('-e -ddi\t\tX', ['-e', './-ddir/inner', 'X']),
        ('-e -d\\ \tX', ['-e', './-d x', 'X']),
        # Inside a quoted or escaped name, " -" begins no option.
        ('-e "my -f\tX', ['-e', 'my -file', 'X']),
        ('-e "notes -k\tX', ['-e', 'notes -k2.txt', 'X']),
        ('-e "notes -k2\tX', ['-e', 'notes -k2.txt', 'X']),
        ('-e notes\\ -l\tX', ['-e', 'notes -l=3', 'X']),
    ]

    def setUp(self):
        super().setUp()
        if pexpect is None:
            raise unittest.SkipTest('pexpect is missing')
        if shutil.which('bash') is None:
            raise unittest.SkipTest('bash is missing')
        self.shell = Shell(self.dir, os.environ)
        self.addCleanup(self.shell.close)

    def words(self, typed):
        """Types the line after "quillane ", presses Enter, returns the words (None when
        the line did not end: a quote TAB should have closed is still open)."""
        self.shell.child.send('quillane ' + typed + '\r')
        if self.shell.child.expect([r'ARGS:(.*?)\r?\n', pexpect.TIMEOUT], timeout=10) == 1:
            self.shell.child.send('\x03')
            self.shell.child.expect_exact(Shell.PROMPT)
            return None
        words = re.findall(r'\[(.*?)\]', self.shell.child.match.group(1))
        self.shell.child.expect_exact(Shell.PROMPT)
        return words

    def test_what_tab_inserts(self):
        for name in ('afile', '-ksecret12.txt', '-l40.txt', '-dashfile', '-d x', 'my -file',
                     'notes -k2.txt', 'notes -l=3'):
            self.write(name, b'')
        os.mkdir(self.path('-ddir'))
        self.write('-ddir/inner', b'')
        self.shell.command('quillane() { printf "ARGS:"; printf "[%s]" "$@"; printf "\\n"; }')
        for typed, expected in self.CASES:
            with self.subTest(typed=typed):
                self.assertEqual(self.words(typed), expected)

    def test_the_key_completed_on_the_command_line_stays_a_key(self):
        # The case that led to this completion: with a space after -k, the key became
        # the name of the output file and the ciphertext went there, with status 0.
        self.write('notes.txt', TEXT)
        self.shell.command('PATH=%s:$PATH' % shlex_quote(_bindir()))
        self.shell.child.send('quillane -e notes.txt -k\tsecret12 out.qln </dev/null'
                              '; echo "ARGS:[$?]"\r')
        self.shell.child.expect(r'ARGS:\[(\d+)\]')
        self.assertEqual(self.shell.child.match.group(1), '0')
        self.shell.child.expect_exact(Shell.PROMPT)
        self.assertFalse(self.exists('secret12'))
        self.assertEqual(open_file(KEY, self.read('out.qln'))[0], TEXT)


if __name__ == '__main__':
    main()
