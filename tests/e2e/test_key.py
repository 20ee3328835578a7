"""The key from outside: the typed dialogue (through a pseudo-terminal and from a pipe),
the length rules, -k and -p, and that no secret outlives its use."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (BIN, DIFFER, PLAINTEXT_PROMPT, PROMPT1, PROMPT2, SANITIZED, Running,
                         TempDirCase, Terminal, banner, bf_schedule, done, fatal, main,
                         make_file, masked, open_file, passphrase_key, require_binary)

B = banner()
PLAIN = b'Attack at dawn.\nBring snacks.\n'
DECRYPTED = 'Decrypting from enc to out\n' + done(len(PLAIN), 'decrypted')
SHORT_KEY = 'Key must be at least 8 characters long\n'
SHORT_PHRASE = 'Pass-phrase must be at least 32 characters long\n'
NULL = 'Null key or pass-phrase, quitting\n'
CONSOLE = 'Error reading console, quitting\n'
INTERRUPTED = 'Interrupted, quitting\n'

P32 = 'correct horse battery staple 32c'
P40 = 'a pass-phrase of forty characters, yes!!'
assert len(P32) == 32 and len(P40) == 40


def two(entry, echo=None):
    """The screen of an entry typed twice, without editing keys."""
    return PROMPT1 + (echo or masked(entry)) + PROMPT2 + (echo or masked(entry))


class Typed(TempDirCase):
    """The dialogue with keystrokes from a pipe: every byte is a keystroke and the
    console's echo goes to stderr, so the whole exchange can be compared exactly.
    Decryption is used throughout: the typed key must open a file made by the oracle."""

    def check(self, stdin, screen, key, args=()):
        """key: the bytes the run must have used, or None when it must stop."""
        if os.path.exists(self.path('out')):
            os.unlink(self.path('out'))
        self.write('enc', make_file(key or b'unused!!', PLAIN))
        r = self.run_here(['-d'] + list(args) + ['enc', 'out'], stdin=stdin)
        if key is None:
            self.assertRun(r, 1, B + screen)
            self.assertFalse(self.exists('out'))
        else:
            self.assertRun(r, 0, B + screen + DECRYPTED)
            self.assertEqual(self.read('out'), PLAIN)

    def test_lengths_and_quotes(self):
        cases = [
            # typed line (twice), the key it makes, or the refusal
            ('abcdefgh', b'abcdefgh'),
            ('0123456789abcdef', b'0123456789abcdef'),
            ('ab cdefgh', b'ab cdefgh'),
            ('"0123456789"', b'0123456789'),
            ('"' + P32 + '"', passphrase_key(P32)),
            (P32, passphrase_key(P32)),
            (P40, passphrase_key(P40)),
            ('12345', fatal(397, SHORT_KEY)),
            ('1234567', fatal(397, SHORT_KEY)),
            ('"1234567"', fatal(397, SHORT_KEY)),
            ('"', fatal(397, SHORT_KEY)),
            ('0123456789abcdefg', fatal(403, SHORT_PHRASE)),
            (P32[:31], fatal(403, SHORT_PHRASE)),
            ('"' + P32[:30] + '"', fatal(403, SHORT_PHRASE)),
        ]
        for entry, outcome in cases:
            with self.subTest(entry=entry):
                stdin = (entry + '\n').encode() * 2
                if isinstance(outcome, bytes):
                    self.check(stdin, two(entry), outcome)
                else:
                    self.check(stdin, two(entry) + outcome, None)

    def test_entries_of_the_dialogue(self):
        p256 = (P40 * 7)[:256]
        cases = [
            # stdin, screen after the banner, key used (None: stopped)
            (b'abcdefgh\rabcdefgh\r', two('abcdefgh'), b'abcdefgh'),
            (b'"abcdefgh"\nabcdefgh\n', PROMPT1 + masked('"abcdefgh"') + PROMPT2
             + masked('abcdefgh'), b'abcdefgh'),
            # a 256-character line ends by itself, without Enter
            (p256.encode() * 2, two(p256), passphrase_key(p256)),
            # letter case counts; the attempts go on
            (b'abcdefgh\nabcdefgH\nabcdefgh\nabcdefgh\n',
             two('abcdefgh') + DIFFER + two('abcdefgh'), b'abcdefgh'),
            (b'abcdefgh\nabcdefghi\n12345\n12345\n', PROMPT1 + masked('abcdefgh') + PROMPT2
             + masked('abcdefghi') + DIFFER + two('12345') + fatal(397, SHORT_KEY), None),
            # null entries
            (b'\n', PROMPT1 + '\n' + fatal(372, NULL), None),
            (b'""\n', PROMPT1 + '##\n' + fatal(372, NULL), None),
            (b'abcdefgh\n\n', PROMPT1 + masked('abcdefgh') + PROMPT2 + '\n' + fatal(388, NULL),
             None),
            (b'abcdefgh\n""\n', PROMPT1 + masked('abcdefgh') + PROMPT2 + '##\n'
             + fatal(388, NULL), None),
            # the end of input in the masked read
            (b'', PROMPT1 + fatal(365, CONSOLE), None),
            (b'abcd', PROMPT1 + '####' + fatal(365, CONSOLE), None),
            (b'abcdefgh\n', PROMPT1 + masked('abcdefgh') + PROMPT2 + fatal(381, CONSOLE), None),
            (b'abcdefgh\nabcd', PROMPT1 + masked('abcdefgh') + PROMPT2 + '####'
             + fatal(381, CONSOLE), None),
        ]
        for stdin, screen, key in cases:
            with self.subTest(stdin=stdin[:40]):
                self.check(stdin, screen, key)

    def test_editing_keys(self):
        erase = '\b \b'
        second = b'abcdefgh\n'
        tail = PROMPT2 + masked('abcdefgh')
        cases = [
            # backspace with nothing typed rings the bell, on the message stream
            (b'\x7fabcdefgh\n', '\x07########\n'),
            (b'\x08\x08abcdefgh\n', '\x07\x07########\n'),
            (b'abcX\x08defgh\n', '####' + erase + '#####\n'),
            (b'abcX\x7fdefgh\n', '####' + erase + '#####\n'),
            # escape erases the whole line; with nothing typed it does nothing
            (b'xyz\x1babcdefgh\n', '###' + erase * 3 + '########\n'),
            (b'\x1babcdefgh\n', '########\n'),
            (b'xyz\x1b\x1babcdefgh\n', '###' + erase * 3 + '########\n'),
            # cursor and function keys are dropped whole
            (b'abcd\x1b[Aefgh\n', '########\n'),
            (b'abcd\x1b[1;5Cefgh\n', '########\n'),
            (b'abcd\x1bOPefgh\n', '########\n'),
            # tab, other control codes, a lead zero and bytes above 126 are ignored
            (b'ab\tcd\x01ef\x00gh\xe9\x80\n', '########\n'),
        ]
        for first, echo in cases:
            with self.subTest(first=first):
                self.check(first + second, PROMPT1 + echo + tail, b'abcdefgh')

    def test_clear_echo_reads_lines(self):
        cases = [
            # the clear read shows nothing itself: the console would echo
            (b'abcdefgh\nabcdefgh\n', PROMPT1 + PROMPT2, b'abcdefgh'),
            (b'abcdefgh\nabcdefgh', PROMPT1 + PROMPT2, b'abcdefgh'),
            (b'"' + P32.encode() + b'"\n' + P32.encode() + b'\n', PROMPT1 + PROMPT2,
             passphrase_key(P32)),
            (b'12345\n12345\n', PROMPT1 + PROMPT2 + fatal(397, SHORT_KEY), None),
            # the end of input reads as an empty line
            (b'', PROMPT1 + fatal(372, NULL), None),
            (b'abcdefgh\n', PROMPT1 + PROMPT2 + fatal(388, NULL), None),
        ]
        for stdin, screen, key in cases:
            with self.subTest(stdin=stdin):
                self.check(stdin, screen, key, args=['-c'])


class CommandLineKey(TempDirCase):

    def check(self, args, key_or_error, stdin=b''):
        self.write('enc', make_file(key_or_error if isinstance(key_or_error, bytes)
                                    else b'unused!!', PLAIN))
        if os.path.exists(self.path('out')):
            os.unlink(self.path('out'))
        r = self.run_here(['-d', 'enc', 'out'] + args, stdin=stdin)
        if isinstance(key_or_error, bytes):
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.err.endswith(DECRYPTED), r)
            self.assertEqual(self.read('out'), PLAIN)
        else:
            self.assertRun(r, 1, B + key_or_error)

    def test_rules(self):
        p300 = (P40 * 8)[:300]
        cases = [
            (['-k12345678'], b'12345678'),
            (['-k0123456789abcdef'], b'0123456789abcdef'),
            (['-p' + P32], passphrase_key(P32)),
            (['-p' + P40], passphrase_key(P40)),
            # at most 256 characters are taken from the option
            (['-p' + p300], passphrase_key(p300[:256])),
            # quotes are kept on the command line
            (['-p"' + P32 + '"'], passphrase_key('"' + P32 + '"')),
            (['-k"123456"'], b'"123456"'),
            # -p does not make a pass-phrase again after -k
            (['-kAAAAAAAA', '-pBBBBBBBBB'], b'BBBBBBBBB'),
            (['-p' + P32, '-kCCCCCCCC'], b'CCCCCCCC'),
            (['-p' + P32[:31]], fatal(421, SHORT_PHRASE)),
            (['-p12345678'], fatal(421, SHORT_PHRASE)),
            (['-p0123456789abcdef'], fatal(421, SHORT_PHRASE)),
            (['-px'], fatal(421, SHORT_PHRASE)),
            (['-k1234567'], fatal(425, SHORT_KEY)),
            (['-kx'], fatal(425, SHORT_KEY)),
            (['-k0123456789abcdefg'], fatal(444, 'Unexpected key length error 17\n')),
            (['-k' + P32], fatal(444, 'Unexpected key length error 32\n')),
            (['-k' + P40], fatal(444, 'Unexpected key length error 40\n')),
        ]
        for args, outcome in cases:
            with self.subTest(args=[a[:20] for a in args]):
                self.check(args, outcome)

    def test_empty_option_text_asks_at_the_keyboard(self):
        cases = [
            (['-k'], b'abcdefgh\nabcdefgh\n', b'abcdefgh'),
            # the typed length decides, whatever -k said
            (['-k'], (P32 + '\n').encode() * 2, passphrase_key(P32)),
            (['-p'], b'abcdefgh\nabcdefgh\n', b'abcdefgh'),
            (['-p=', '-k'], b'abcdefgh\nabcdefgh\n', b'abcdefgh'),
            # a later empty -k empties an earlier text
            (['-p' + P32, '-k'], b'abcdefgh\nabcdefgh\n', b'abcdefgh'),
        ]
        for args, stdin, key in cases:
            with self.subTest(args=args):
                self.check(args, key, stdin)

    def test_key_is_wiped_from_the_argument_list(self):
        secret_key = 'Sw0rdfish-Key-15'
        for option in ('-k' + secret_key, '-p' + P40):
            with self.subTest(option=option[:2]):
                run = Running(['-ek', option, 'out'], cwd=self.dir)
                try:
                    run.wait_for(PLAINTEXT_PROMPT)
                    with open('/proc/%d/cmdline' % run.proc.pid, 'rb') as f:
                        cmdline = f.read()
                finally:
                    run.write(b'\n')
                    r = run.finish()
                secret = option[2:].encode()
                self.assertNotIn(secret, cmdline)
                self.assertNotIn(secret[:8], cmdline)
                self.assertNotIn(secret[-8:], cmdline)
                self.assertIn(b'out', cmdline)
                self.assertEqual(r.status, 0, r)
                self.assertTrue(r.err.endswith(done(0)), r)
                self.assertFalse(self.exists('out'))

    def test_signal_at_the_prompt(self):
        self.write('enc', make_file(b'abcdefgh', PLAIN))
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig=sig):
                run = Running(['-d', 'enc', 'out'], cwd=self.dir)
                run.wait_for(PROMPT1)
                run.write(b'abc')
                run.wait_for('###')
                run.signal(sig)
                r = run.finish()
                self.assertEqual(r.status, 1, r)
                self.assertRegex(r.err, '^' + re.escape(B + PROMPT1 + '###') + '\n?'
                                 + re.escape(fatal(600, INTERRUPTED)) + '$')
                self.assertFalse(self.exists('out'))


class OnTerminal(TempDirCase):
    """The dialogue on a pseudo-terminal, as a user meets it."""

    def terminal(self, args, **kw):
        t = Terminal(args, cwd=self.dir, **kw)
        self.addCleanup(t.close)
        return t

    def test_masked_typing_with_a_space(self):
        self.write('enc', make_file(b'my key 42', PLAIN))
        t = self.terminal(['-d', 'enc', 'out'])
        t.expect(PROMPT1)
        t.type_masked('my key 42')
        t.expect(PROMPT2)
        t.type_masked('my key 42')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + two('my key 42') + DECRYPTED)
        self.assertEqual(self.read('out'), PLAIN)

    def test_terminal_echo_is_off_while_the_key_is_typed(self):
        # The terminal's own echo is left on, as in a user's shell: only the program's
        # masking may show.
        secret = 'Xq7Zr9Wv'
        self.write('enc', make_file(secret.encode(), PLAIN))
        t = self.terminal(['-d', 'enc', 'out'], echo=True)
        t.expect(PROMPT1)
        for prompt in (PROMPT1, PROMPT2):
            for c in secret + '\r':
                t.wait_raw()
                self.assertFalse(termios.tcgetattr(t.child.child_fd)[3] & termios.ECHO,
                                 'terminal echo on during the masked read')
                t.send(c)
                t.expect('#' if c != '\r' else '\n')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + two(secret) + DECRYPTED)

    def test_mismatch_then_agreement(self):
        self.write('enc', make_file(b'Second-Try', PLAIN))
        t = self.terminal(['-d', 'enc', 'out'])
        t.expect(PROMPT1)
        t.type_masked('First-Try')
        t.type_masked('first-Try')
        t.expect(DIFFER + PROMPT1)
        t.type_masked('Second-Try')
        t.type_masked('Second-Try')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + PROMPT1 + masked('First-Try') + PROMPT2
                         + masked('first-Try') + DIFFER + two('Second-Try') + DECRYPTED)
        self.assertEqual(self.read('out'), PLAIN)

    def test_quoted_key_encrypts_with_the_inner_characters(self):
        self.write('in', PLAIN)
        t = self.terminal(['-e', 'in', 'out'])
        t.expect(PROMPT1)
        t.type_masked('"0123456789"')
        t.type_masked('"0123456789"')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + two('"0123456789"') + 'Encrypting from in to out\n'
                         + done(len(PLAIN)))
        plain, pad = open_file(b'0123456789', self.read('out'))
        self.assertEqual((plain, pad), (PLAIN, bytes(len(pad))))

    def test_length_rules_typed_twice(self):
        cases = [
            ('12345', fatal(397, SHORT_KEY)),
            ('0123456789abcdefg', fatal(403, SHORT_PHRASE)),
            (P32[:31], fatal(403, SHORT_PHRASE)),
            ('"' + '"', None),
            ('abcdefgh', b'abcdefgh'),
            (P32, passphrase_key(P32)),
        ]
        for entry, outcome in cases:
            with self.subTest(entry=entry):
                if os.path.exists(self.path('out')):
                    os.unlink(self.path('out'))
                key = outcome if isinstance(outcome, bytes) else b'unused!!'
                self.write('enc', make_file(key, PLAIN))
                t = self.terminal(['-d', 'enc', 'out'])
                t.expect(PROMPT1)
                t.type_masked(entry)
                if outcome is None:        # an empty pair of quotes
                    self.assertEqual(t.finish(), 1)
                    self.assertEqual(t.screen, B + PROMPT1 + '##\n' + fatal(372, NULL))
                    continue
                t.type_masked(entry)
                if isinstance(outcome, bytes):
                    self.assertEqual(t.finish(), 0)
                    self.assertEqual(t.screen, B + two(entry) + DECRYPTED)
                    self.assertEqual(self.read('out'), PLAIN)
                else:
                    self.assertEqual(t.finish(), 1)
                    self.assertEqual(t.screen, B + two(entry) + outcome)

    def test_empty_entry(self):
        t = self.terminal(['-e', 'in', 'out'])
        self.write('in', PLAIN)
        t.expect(PROMPT1)
        t.key('\r', '\n')
        self.assertEqual(t.finish(), 1)
        self.assertEqual(t.screen, B + PROMPT1 + '\n' + fatal(372, NULL))
        self.assertFalse(self.exists('out'))

    def test_clear_echo(self):
        self.write('enc', make_file(b'visible!', PLAIN))
        t = self.terminal(['-c', '-d', 'enc', 'out'], echo=True)
        t.expect(PROMPT1)
        t.send('visible!\r')
        t.expect(PROMPT2)
        t.send('visible!\r')
        self.assertEqual(t.finish(), 0)
        self.assertEqual(t.screen, B + PROMPT1 + 'visible!\n' + PROMPT2 + 'visible!\n'
                         + DECRYPTED)
        self.assertEqual(self.read('out'), PLAIN)

    def test_end_of_input_in_the_clear_read(self):
        self.write('enc', make_file(b'abcdefgh', PLAIN))
        t = self.terminal(['-c', '-d', 'enc', 'out'])
        t.expect(PROMPT1)
        t.send('\x04')
        self.assertEqual(t.finish(), 1)
        self.assertEqual(t.screen, B + PROMPT1 + fatal(372, NULL))
        t = self.terminal(['-c', '-d', 'enc', 'out'])
        t.expect(PROMPT1)
        t.send('abcdefgh\r')
        t.expect(PROMPT2)
        t.send('\x04')
        self.assertEqual(t.finish(), 1)
        self.assertEqual(t.screen, B + PROMPT1 + PROMPT2 + fatal(388, NULL))

    def test_ctrl_c_restores_the_terminal(self):
        for args in (['-e', 'in', 'out'], ['-c', '-e', 'in', 'out']):
            with self.subTest(args=args):
                self.write('in', PLAIN)
                log = self.path('stty')
                t = self.terminal(args, stty_log=log)
                t.expect(PROMPT1)
                if '-c' in args:
                    t.send('abc')
                else:
                    for c in 'abc':
                        t.key(c, '#')
                    t.wait_raw()
                t.send('\x03')
                t.expect(fatal(600, INTERRUPTED), timeout=10)
                t.expect('STATUS=1\n')
                t.finish()
                self.assertRegex(t.screen, '^' + re.escape(B + PROMPT1)
                                 + ('' if '-c' in args else '###') + '\n?'
                                 + re.escape(fatal(600, INTERRUPTED)) + 'STATUS=1\n$')
                with open(log + '.before') as f1, open(log + '.after') as f2:
                    self.assertEqual(f1.read(), f2.read())
                self.assertFalse(self.exists('out'))
                self.assertEqual(self.read('in'), PLAIN)


MARKER = 'environment-marker-7f3a9c'


def memory_of(core):
    """The process memory in an ELF core: its loaded segments, joined. The notes are
    left out: they hold the command line as the debugger knew it, not what the process
    kept."""
    assert core[:4] == b'\x7fELF' and core[4] == 2, 'a 64-bit ELF core'
    phoff, = struct.unpack_from('<Q', core, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', core, 0x36)
    parts = []
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from('<IIQQQQ', core,
                                                                 phoff + i * phentsize)
        if p_type == 1:          # PT_LOAD
            parts.append(core[p_offset:p_offset + p_filesz])
    return b'\0'.join(parts)


def have_gdb():
    return shutil.which('gdb') is not None


@unittest.skipIf(SANITIZED, 'sanitizers keep shadow copies and quarantined memory')
@unittest.skipUnless(have_gdb(), 'gdb is missing')
class NothingLeftInMemory(TempDirCase):
    """A core taken as the process exits holds none of the secrets it was given."""

    def core_of(self, args, stdin):
        keyfile = self.write('stdin', stdin)
        core = self.path('core')
        cmd = ['gdb', '-q', '-nx', '-batch', '-ex', 'set pagination off',
               '-ex', 'catch syscall exit_group',
               '-ex', 'run %s < %s' % (' '.join("'%s'" % a for a in args), keyfile),
               '-ex', 'gcore %s' % core, '-ex', 'kill', BIN]
        env = dict(os.environ, QE_MARKER=MARKER)
        r = subprocess.run(cmd, cwd=self.dir, stdin=subprocess.DEVNULL, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if not os.path.exists(core):
            self.skipTest('gdb could not take a core: %s' % r.stdout.decode()[-500:])
        with open(core, 'rb') as f:
            data = f.read()
        os.unlink(core)
        return memory_of(data), r.stdout.decode('latin-1')

    def schedule_words(self, key):
        ks = bf_schedule(key)
        return struct.pack('<4I', ks.P[0], ks.P[1], ks.P[2], ks.P[3])

    def check(self, args, stdin, secrets, finished):
        self.write('in', PLAIN)
        data, log = self.core_of(args, stdin)
        self.assertIn(finished.encode(), log.encode('latin-1'))
        self.assertIn(MARKER.encode(), data, 'the scan sees the process memory')
        for what, secret in secrets:
            with self.subTest(what=what):
                at = data.find(secret)
                if at >= 0:
                    self.fail('%s found in the core at offset %d: %r'
                              % (what, at, data[max(0, at - 48):at + len(secret) + 16]))

    def test_pass_phrase_on_the_command_line(self):
        key = passphrase_key(P40)
        self.check(['-e', '-p' + P40, 'in', 'out'], b'',
                   [('pass-phrase', P40.encode()), ('pass-phrase head', P40.encode()[:12]),
                    ('derived key', key), ('key schedule', self.schedule_words(key))],
                   'done, %d characters/bytes encrypted' % len(PLAIN))

    def test_typed_key(self):
        key = b'Typed-Key-0xBEEF'
        self.check(['-e', 'in', 'out'], key + b'\n' + key + b'\n',
                   [('typed key', key), ('typed key head', key[:10]),
                    ('key schedule', self.schedule_words(key))],
                   'done, %d characters/bytes encrypted' % len(PLAIN))

    def test_typed_pass_phrase(self):
        key = passphrase_key(P40)
        self.write('enc', make_file(key, PLAIN))
        self.check(['-d', 'enc', 'out'], (P40 + '\n').encode() * 2,
                   [('pass-phrase', P40.encode()), ('pass-phrase head', P40.encode()[:12]),
                    ('derived key', key), ('key schedule', self.schedule_words(key))],
                   'done, %d characters/bytes decrypted' % len(PLAIN))

    def test_typed_plaintext(self):
        key = b'Plain-Text-Key'
        text = b'Meet me under the old clock tower at nine'
        self.check(['-ek', '-k' + key.decode(), 'out'], text + b'\n\n',
                   [('typed plaintext', text), ('plaintext head', text[:12]),
                    ('key', key), ('key schedule', self.schedule_words(key))],
                   'done, %d characters/bytes encrypted' % (len(text) + 1))


if __name__ == '__main__':
    main()
