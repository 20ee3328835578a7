"""Reading a file with openssl, as the manual page and docs/format.md tell a user to:
their shell lines are taken from the documents as a reader sees them (the page as man
lays it out, the Markdown code block), must be the same in both, and must give back the
plaintext of files the tool wrote, for a pass-phrase and keys of 8 and 16 characters,
without a word from openssl on standard error. What the documents say about the keys
openssl enc cannot take is checked against openssl too."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import TIMEOUT, TempDirCase, main, run_parallel, swap_halves

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'docs')
MANUAL = os.path.join(DOCS, 'quillane.1')
INTEROP = os.path.join(DOCS, '..', 'tools', 'interop.sh')
FORMAT = os.path.join(DOCS, 'format.md')
# The first line of the recipe: where it starts in either document.
FIRST = "swap='"
PADDING_WARNING = 'hex string is too short, padding with zero bytes to length'


def recipe_in_manual():
    """The recipe as man shows it, in a UTF-8 locale: a '-' or a quote written without
    its escape would show as a hyphen or a typographic quote there, and fail to run."""
    env = dict(os.environ, LANG='C.UTF-8', LC_ALL='C.UTF-8', MANWIDTH='80')
    env.pop('MANPAGER', None)
    shown = subprocess.run(['man', '-l', MANUAL], env=env, capture_output=True,
                           timeout=TIMEOUT, check=True).stdout
    text = subprocess.run(['col', '-bx'], input=shown, capture_output=True, timeout=TIMEOUT,
                          check=True).stdout.decode('utf-8')
    lines = text.splitlines()
    starts = [i for i, line in enumerate(lines) if line.lstrip().startswith(FIRST)]
    if len(starts) != 1:
        raise AssertionError('the manual page shows %d recipes' % len(starts))
    indent = len(lines[starts[0]]) - len(lines[starts[0]].lstrip())
    recipe = []
    for line in lines[starts[0]:]:
        if not line.strip() or len(line) - len(line.lstrip()) < indent:
            break
        recipe.append(line[indent:])
    return '\n'.join(recipe) + '\n'


def recipe_in_format():
    with open(FORMAT, encoding='utf-8') as f:
        text = f.read()
    blocks = [b for b in re.findall(r'^```sh\n(.*?)^```$', text, re.S | re.M)
              if b.startswith(FIRST)]
    if len(blocks) != 1:
        raise AssertionError('docs/format.md holds %d recipes' % len(blocks))
    return blocks[0]


def worked_example():
    """The bytes of the worked example's dump in docs/format.md."""
    with open(FORMAT, encoding='utf-8') as f:
        text = f.read()
    data = b''
    for _, hexes in re.findall(r'^    ([0-9a-f]{8}): ((?:[0-9a-f]{2,4} ?)+)$', text, re.M):
        data += bytes.fromhex(hexes.replace(' ', ''))
    return data


def openssl_version():
    try:
        return subprocess.run(['openssl', 'version'], capture_output=True, text=True,
                              timeout=TIMEOUT).stdout
    except FileNotFoundError:
        return None


class Recipe(TempDirCase):

    # (option, secret): the kinds of secret openssl enc can be given.
    SECRETS = [
        ('-k', 's3cr%t\\8'),
        ('-k', "0123-567'9ab\\de$"),
        ('-p', 'it\'s 100% a "pass-phrase" \\ long enough, $HOME and all'),
    ]
    LENGTHS = (1, 7, 8, 9, 13, 4100)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for tool in ('openssl', 'xxd', 'man', 'col', 'sh'):
            if shutil.which(tool) is None:
                raise unittest.SkipTest('%s is missing' % tool)
        cls.version = openssl_version()
        cls.recipe = recipe_in_format()
        if cls.version.startswith('OpenSSL 1.'):
            # What the documents tell a user of OpenSSL 1.1 to do.
            cls.recipe = re.sub(r'^ *-provider legacy -provider default \\\n', '', cls.recipe,
                                flags=re.M)

    def run_recipe(self, name, secret):
        env = dict(os.environ, f=name, secret=secret)
        return subprocess.run(['sh', '-c', self.recipe], cwd=self.dir, env=env,
                              capture_output=True, timeout=TIMEOUT)

    def test_the_manual_and_the_format_page_give_the_same_lines(self):
        self.assertEqual(recipe_in_manual(), recipe_in_format())

    def test_files_the_tool_wrote_read_back(self):
        self.assertEqual([len(s.encode()) for _, s in self.SECRETS[:2]], [8, 16])
        self.assertGreaterEqual(len(self.SECRETS[2][1]), 32)
        cases = [(option, secret, n) for option, secret in self.SECRETS for n in self.LENGTHS]
        plains = [os.urandom(n) for _, _, n in cases]

        def encrypt(i):
            option, secret, _ = cases[i]
            self.write('p%d' % i, plains[i])
            return self.run_here(['-e', 'p%d' % i, 'c%d.qln' % i, option + secret])

        for i, r in enumerate(run_parallel([lambda i=i: encrypt(i) for i in range(len(cases))])):
            self.assertEqual(r.status, 0, r)
        for i, (option, secret, n) in enumerate(cases):
            with self.subTest(option=option, secret=secret, length=n):
                r = self.run_recipe('c%d.qln' % i, secret)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, ''))
                self.assertEqual(r.stdout, plains[i])

    def test_the_worked_example(self):
        data = worked_example()
        self.assertEqual(len(data), 30)
        self.write('f.qln', data)
        r = self.run_recipe('f.qln', '0123456789abcdef')
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b'', b'Hello, world!\n'))

    def test_keys_of_9_to_15_characters_are_another_key_to_openssl(self):
        # openssl enc pads a short -K with zero bytes and says so; the padded key
        # deciphers to something else.
        plain = b'sixteen bytes!!\n'
        secret = '012345678abc'
        self.write('p', plain)
        r = self.run_here(['-e', 'p', 'c.qln', '-k' + secret])
        self.assertEqual(r.status, 0, r)
        data = self.read('c.qln')
        provider = [] if self.version.startswith('OpenSSL 1.') else [
            '-provider', 'legacy', '-provider', 'default']
        r = subprocess.run(['openssl', 'enc', '-d', '-bf-cbc', '-nopad'] + provider +
                           ['-K', secret.encode().hex(), '-iv', swap_halves(data[:8]).hex()],
                           input=swap_halves(data[8:24]), capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(PADDING_WARNING, r.stderr.decode())
        self.assertNotEqual(swap_halves(r.stdout), plain)
        for document in (MANUAL, FORMAT):
            with open(document, encoding='utf-8') as f:
                self.assertIn(PADDING_WARNING, re.sub(r'\s+', ' ', f.read()))

    def test_a_key_of_9_to_15_that_repeats_a_group_of_1_2_or_4(self):
        # Blowfish cycles its key through 72 bytes: such a key and the same group
        # repeated to 16 characters make the same schedule, and the lines do that.
        # tools/interop.sh takes these keys and refuses the others (status 2).
        for secret, readable in [('abcdabcdabcd', True), ('xyxyxyxyxy', True),
                                 ('aaaaaaaaaaaaa', True), ('abcdabcdab', False),
                                 ('abcdefghabcd', False)]:
            with self.subTest(secret=secret):
                plain = os.urandom(21)
                self.write('p', plain)
                if self.exists('c.qln'):
                    os.remove(self.path('c.qln'))
                r = self.run_here(['-e', 'p', 'c.qln', '-k' + secret])
                self.assertEqual(r.status, 0, r)
                if readable:
                    r = self.run_recipe('c.qln', secret)
                    self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b'', plain))
                r = subprocess.run(['sh', INTEROP, 'c.qln', secret, 'p'], cwd=self.dir,
                                   capture_output=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 0 if readable else 2, r.stderr)


if __name__ == '__main__':
    main()
