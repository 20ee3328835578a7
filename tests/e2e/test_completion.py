"""The completions from outside: an interactive bash, zsh or fish on a pseudo-terminal
loads completions/ (quillane.bash, _quillane, quillane.fish), and each case types a
command line with a TAB in it. What the line holds when Enter is pressed shows what TAB
inserted: a space after -k, -p or -l= would make the text typed next a word of its own
(a key taken as a file name), and a name that begins with '-' inserted bare would be
read as an option. fish also prints what it offers for a line (complete -C), which
shows what it keeps back. A shell that is missing skips its tests, saying so."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import TIMEOUT, TempDirCase, _bindir, main, open_file, pexpect

COMPLETIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                           'completions')
COMPLETION = os.path.join(COMPLETIONS, 'quillane.bash')
FISH_COMPLETION = os.path.join(COMPLETIONS, 'quillane.fish')
KEY = b'secret12'
TEXT = b'what TAB must not give away\n'
# The names of the scratch directory the cases complete in.
NAMES = ('afile', '-ksecret12.txt', '-l40.txt', '-dashfile', '-d x', 'my -file',
         'notes -k2.txt', 'notes -l=3', '-ddir/inner')


class Shell:
    """bash -i on a pseudo-terminal, without the user's start-up files or key bindings,
    with the completion loaded. run() types a line and returns the words the command
    received, as ARGS: [word][word]..."""

    PROMPT = 'PROMPT> '
    # A function in place of the program, which shows the words it gets.
    SHOW_ARGS = 'quillane() { printf "ARGS:"; printf "[%s]" "$@"; printf "\\n"; }'
    STATUS = '$?'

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

    def add_path(self, directory):
        self.command('PATH=%s:$PATH' % shlex_quote(directory))

    def close(self):
        self.child.close(force=True)


class Zsh(Shell):
    """zsh -f (no start-up files) with the completion system started as a user starts
    it, and completions/ first in $fpath."""

    def __init__(self, cwd, env):
        env = dict(env, PS1=self.PROMPT, TERM='dumb')
        env.pop('HISTFILE', None)
        self.child = pexpect.spawn('zsh', ['-f'], cwd=cwd, env=env, echo=False,
                                   timeout=TIMEOUT, encoding='latin-1', dimensions=(25, 200))
        self.child.expect_exact(self.PROMPT)
        self.command('unsetopt beep; fpath=(%s $fpath); autoload -Uz compinit && compinit -u -D'
                     % shlex_quote(COMPLETIONS))
        out = self.command('print -r -- ${_comps[quillane]}')
        if '_quillane' not in out:
            raise AssertionError('zsh did not take _quillane: %r' % out)


class Fish(Shell):
    """fish --no-config with the completion sourced; its history and settings go to a
    scratch directory."""

    SHOW_ARGS = ('function quillane; printf "ARGS:"; printf "[%s]" $argv; printf "\\n"; end')
    STATUS = '$status'

    def __init__(self, cwd, env):
        self.home = tempfile.mkdtemp(prefix='quillane-e2e-fish-')
        env = dict(env, TERM='dumb', XDG_CONFIG_HOME=self.home, XDG_DATA_HOME=self.home)
        self.child = pexpect.spawn('fish', ['--no-config'], cwd=cwd, env=env, echo=False,
                                   timeout=TIMEOUT, encoding='latin-1', dimensions=(25, 200))
        # Each command ends with a marker it prints itself: fish redraws the line it
        # reads, so its echo is no sign that the command ran.
        self.command('function fish_prompt; printf %s "PROMPT"; printf "> "; end')
        self.command('source %s' % shlex_quote(FISH_COMPLETION))

    def command(self, line):
        self.child.sendline(line + '; echo "END""MARK"')
        self.child.expect_exact('ENDMARK')
        self.child.expect_exact(self.PROMPT)
        return self.child.before

    def add_path(self, directory):
        self.command('set PATH %s $PATH' % shlex_quote(directory))

    def close(self):
        super().close()
        shutil.rmtree(self.home, True)


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


# What TAB inserts, the same in every shell: (typed, with \t for TAB; the words the
# command gets).
SHARED_CASES = [
    # Options that take their text in the same word: no space after them.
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
    # Inside a quoted or escaped name, " -" begins no option.
    ('-e "my -f\tX', ['-e', 'my -file', 'X']),
    ('-e "notes -k\tX', ['-e', 'notes -k2.txt', 'X']),
    ('-e "notes -k2\tX', ['-e', 'notes -k2.txt', 'X']),
    ('-e notes\\ -l\tX', ['-e', 'notes -l=3', 'X']),
]


class Completion(TempDirCase):

    CASES = [
        ('-k\tsecret12', ['-ksecret12']),
        ('-p\tX', ['-pX']),
    ] + SHARED_CASES + [
        # A name that begins with '-' is offered with ./ in front: bare, it would be
        # read as an option (-dashfile as a second -d). Also after an opening quote,
        # which the shell removes; a directory gets its '/' and no space.
        ('-e -da\tX', ['-e', './-dashfile', 'X']),
        ('-e "-da\tX', ['-e', './-dashfile', 'X']),
        ('-e -ddi\t\tX', ['-e', './-ddir/inner', 'X']),
        ('-e -d\\ \tX', ['-e', './-d x', 'X']),
    ]

    SHELL = Shell
    NAME = 'bash'

    def setUp(self):
        super().setUp()
        if pexpect is None:
            raise unittest.SkipTest('pexpect is missing')
        if shutil.which(self.NAME) is None:
            raise unittest.SkipTest('%s is missing' % self.NAME)
        self.shell = self.SHELL(self.dir, os.environ)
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

    def make_names(self):
        for name in NAMES:
            if '/' in name:
                os.makedirs(self.path(os.path.dirname(name)), exist_ok=True)
            self.write(name, b'')

    def test_what_tab_inserts(self):
        self.make_names()
        self.shell.command(self.shell.SHOW_ARGS)
        for typed, expected in self.CASES:
            with self.subTest(typed=typed):
                self.assertEqual(self.words(typed), expected)

    def test_the_key_completed_on_the_command_line_stays_a_key(self):
        # The case that led to this completion: with a space after -k, the key became
        # the name of the output file and the ciphertext went there, with status 0.
        self.write('notes.txt', TEXT)
        self.shell.add_path(_bindir())
        self.shell.child.send('quillane -e notes.txt -k\tsecret12 out.qln </dev/null'
                              '; echo "ARGS:[%s]"\r' % self.shell.STATUS)
        self.shell.child.expect(r'ARGS:\[(\d+)\]')
        self.assertEqual(self.shell.child.match.group(1), '0')
        self.shell.child.expect_exact(Shell.PROMPT)
        self.assertFalse(self.exists('secret12'))
        self.assertEqual(open_file(KEY, self.read('out.qln'))[0], TEXT)

    def test_a_lone_name_that_begins_with_a_dash(self):
        # An empty word: the one name there is inserted with ./ in front.
        os.mkdir(self.path('lone'))
        self.write('lone/-only', b'')
        self.shell.command('cd lone')
        self.shell.command(self.shell.SHOW_ARGS)
        for typed, expected in self.LONE_CASES:
            with self.subTest(typed=typed):
                self.assertEqual(self.words(typed), expected)

    LONE_CASES = [
        ('-e \tX', ['-e', './-only', 'X']),
        ('-e "\tX', ['-e', './-only', 'X']),
        ('-e ./\tX', ['-e', './-only', 'X']),
    ]


class ZshCompletion(Completion):
    """The same cases through zsh's completion system: the same words come out."""

    SHELL = Zsh
    NAME = 'zsh'

    def test_a_matcher_of_the_user_puts_no_bare_name_in_place_of_the_word(self):
        # Many zsh set-ups let a word match inside a name or across letter case: "dash"
        # must not become -dashfile; other names still match as the user asked.
        self.make_names()
        self.shell.command("zstyle ':completion:*' matcher-list '' 'm:{a-z}={A-Z}' "
                           "'l:|=* r:|=*'")
        self.shell.command(self.shell.SHOW_ARGS)
        for typed, expected in [('-e dash\tX', ['-e', 'dashX']),
                                ('-e secret\tX', ['-e', 'secretX']),
                                ('-e y\\ -\tX', ['-e', 'my -file', 'X'])]:
            with self.subTest(typed=typed):
                self.assertEqual(self.words(typed), expected)


class FishCompletion(Completion):
    """fish offers -k= and -p= (fish adds no space after a '='), and, as it only adds
    to what was typed and keeps names that begin with '.' for a word that begins with
    '.', it offers a name that begins with '-' once ./ is typed, never bare."""

    SHELL = Fish
    NAME = 'fish'

    CASES = [
        ('-k\tsecret12', ['-k=secret12']),
        ('-p\tX', ['-p=X']),
    ] + SHARED_CASES + [
        # No option begins with -da: nothing is inserted, and -dashfile never bare.
        ('-e -da\tX', ['-e', '-daX']),
        ('-e ./-da\tX', ['-e', './-dashfile', 'X']),
        ('-e ./-ddi\tinner', ['-e', './-ddir/inner']),
        ('-e ./-d\\ \tX', ['-e', './-d x', 'X']),
    ]
    LONE_CASES = [
        ('-e \tX', ['-e', 'X']),
        ('-e ./\tX', ['-e', './-only', 'X']),
    ]

    def offered(self, line):
        """What fish offers for the line, without the descriptions."""
        r = subprocess.run(['fish', '--no-config', '-c', 'source $argv[1]; complete -C $argv[2]',
                            FISH_COMPLETION, line], cwd=self.dir, capture_output=True,
                           text=True, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        return [candidate.split('\t')[0] for candidate in r.stdout.splitlines()]

    def test_what_fish_offers(self):
        self.make_names()
        options = ['-c', '-d', '-ds', '-e', '-ek', '-eo', '-f', '-h', '-k=', '-l=', '-p=']
        cases = [
            ('quillane -', options),
            ('quillane -e -e', ['-e', '-ek', '-eo']),
            ('quillane -k', ['-k=']),
            ('quillane -e -da', []),
            ('quillane -e -ksecr', []),
            ('quillane -e -k ', []),
            ('quillane -e -p a', []),
            ('quillane -e -l4', []),
            ('quillane -e ', ['afile', 'my -file', 'notes -k2.txt', 'notes -l=3']),
            ('quillane -e "', ['afile', 'my -file', 'notes -k2.txt', 'notes -l=3']),
            ('quillane -e ./-d', ['./-d x', './-dashfile', './-ddir/']),
            ('quillane -e "my -', ['my -file']),
            ("quillane -e 'my -", ['my -file']),
            # A near match in place of the word is never a bare name that begins
            # with '-' ("dash" is inside -dashfile).
            ('quillane -e dash', []),
            ('quillane -e file', []),
            ('quillane -e af', ['afile']),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(sorted(self.offered(line)), sorted(expected))


if __name__ == '__main__':
    main()
