"""Shared fixtures of the end-to-end tests: run the built binary, drive it through a
pseudo-terminal, and read or write its files with an independent Blowfish.

The binary comes from QUILLANE_BIN (CTest sets it); without it the tests look for
build/quillane beside the source tree. Every run gets argv[0] "quillane" unless a
test asks for another, so the expected texts stay the same wherever the build lives.
The build's sizes (the read chunk, a stream's buffer, ...) come from the
constants.txt the build writes (QUILLANE_CONSTANTS, else build/constants.txt):
build_constant.
"""

import array
import contextlib
import ctypes
import ctypes.util
import hashlib
import importlib
import io
import os
import resource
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

sys.dont_write_bytecode = True

# A run keeps a signal that was ignored when it started, and the tests send it the
# signals a user sends. Whatever started the suite (nohup, a background job of a
# script) must not leave those ignored for the runs: they get the default action.
for _name in ('SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGTERM', 'SIGUSR1', 'SIGUSR2', 'SIGALRM',
              'SIGVTALRM', 'SIGPROF', 'SIGXCPU', 'SIGIO', 'SIGPWR', 'SIGSTKFLT'):
    _number = getattr(signal, _name, None)
    if _number is not None and signal.getsignal(_number) == signal.SIG_IGN:
        signal.signal(_number, signal.SIG_DFL)
for _number in range(signal.SIGRTMIN, signal.SIGRTMAX + 1):
    if signal.getsignal(_number) == signal.SIG_IGN:
        signal.signal(_number, signal.SIG_DFL)


def optional_module(name):
    """The module, or None where it is not installed; the distribution's package
    is looked for too, when another interpreter runs us."""
    try:
        return importlib.import_module(name)
    except ImportError:
        if '/usr/lib/python3/dist-packages' not in sys.path:
            sys.path.append('/usr/lib/python3/dist-packages')
        try:
            return importlib.import_module(name)
        except ImportError:
            return None


pexpect = optional_module('pexpect')

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(os.environ.get('QUILLANE_BIN')
                      or os.path.join(HERE, '..', '..', 'build', 'quillane'))
SANITIZED = os.environ.get('QUILLANE_SANITIZED') == '1'
NAME = 'quillane'
TIMEOUT = 120 if SANITIZED else 60


def require_binary():
    if not os.access(BIN, os.X_OK):
        raise unittest.SkipTest('no binary at %s' % BIN)


# The sizes of the build, one "name=value" line each, as tools/constants.cpp writes
# them from the product's headers: what a case needs of the build's sizes comes
# from here, never from a copy or from the sources' spelling.
CONSTANTS = os.path.abspath(os.environ.get('QUILLANE_CONSTANTS')
                            or os.path.join(HERE, '..', '..', 'build', 'constants.txt'))
_constants = {}


def build_constant(name):
    """The build's value of a size named as in the sources (block_source_chunk_bytes)."""
    if not _constants:
        with open(CONSTANTS) as f:
            for line in f:
                key, _, value = line.strip().partition('=')
                _constants[key] = int(value)
    if name not in _constants:
        raise KeyError('%s is not in %s' % (name, CONSTANTS))
    return _constants[name]


# ---------------------------------------------------------------------------
# The texts the program prints

def banner(argv0=NAME):
    return '%s: Quillane, V:1.20 (https://quillane.org)\n' % argv0


USAGE_LINES = (
    ' file1.abc: name of first (usually input) file.\n',
    ' file2.xyz: optional, name of second (usually output) file.\n',
    'Options:\n',
    ' -c  clear echo.\n',
    ' -d  to decrypt and write to a new file.\n',
    ' -ds to decrypt and write to the screen.\n',
    ' -e  to encrypt and write to a new file.\n',
    ' -eo to encrypt and overlay same file.\n',
    ' -ek to encrypt keyboard input.\n',
    ' -f  to pause for data floppy disk.\n',
    ' -h  to print this usage help and exit.\n',
    ' -l=nn to change screen output line count.\n',
)


def usage(name=NAME, error=None):
    head = 'Error: %s\n' % error if error else ''
    return head + 'Usage summary: %s [options] file1.abc [file2.xyz] [options]\n' % name \
        + ''.join(USAGE_LINES)


def fatal(line, message, name=NAME):
    return '%s(%d) error: %s' % (name, line, message)


def done(count, what='encrypted', path=NAME):
    return '%s done, %d characters/bytes %s\n' % (path, count, what)


PROMPT1 = '\renter key or pass-phrase=>'
PROMPT2 = '\r   re-enter (to confirm)=>'
DIFFER = '\rTwo strings differ, try again...\n'
PLAINTEXT_PROMPT = 'Enter plaintext. (Empty line ends input)\n'
MORE = '-- More --\r'
UNMORE = '          \r'


def masked(text, echo='#'):
    """What the masked read shows for text typed without editing keys."""
    return ''.join(' ' if c == ' ' else echo for c in text) + '\n'


# ---------------------------------------------------------------------------
# Running the binary

class Result:
    def __init__(self, status, err, out):
        self.status = status
        self.err_bytes = err
        self.err = err.decode('latin-1')
        self.out = out

    def __repr__(self):
        return 'Result(status=%r, err=%r)' % (self.status, self.err)


def fsize_limit(limit):
    """A preexec_fn: cap the size of files the child may write, and let writes past the
    cap fail with EFBIG instead of killing the child."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


def command(args, argv0=NAME, binary=None, as_nobody=False):
    binary = binary or BIN
    if as_nobody:
        return binary, ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups',
                        binary] + list(args)
    return binary, [argv0] + list(args)


def run(args, stdin=b'', cwd=None, argv0=NAME, binary=None, as_nobody=False,
        preexec_fn=None, env=None, timeout=None):
    """Runs the binary to its end; returns status and what it wrote to stderr."""
    executable, argv = command(args, argv0, binary, as_nobody)
    if as_nobody:
        executable = shutil.which('setpriv')
    proc = subprocess.Popen(argv, executable=executable, cwd=cwd, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    try:
        out, err = proc.communicate(stdin, timeout=timeout or TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError('timed out; stderr so far: %r' % err[-2000:])
    return Result(proc.returncode, err, out)


class Running:
    """A run in the background: stderr is collected as it comes, stdin stays open."""

    def __init__(self, args, cwd=None, argv0=NAME, preexec_fn=None, stdin=subprocess.PIPE):
        self.proc = subprocess.Popen([argv0] + list(args), executable=BIN, cwd=cwd,
                                     stdin=stdin, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self._err = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._err += chunk

    @property
    def err(self):
        with self._lock:
            return bytes(self._err).decode('latin-1')

    def wait_for(self, text, timeout=None):
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while text not in self.err:
            if self.proc.poll() is not None and not self._reader.is_alive():
                raise AssertionError('ended (%r) before %r appeared: %r'
                                     % (self.proc.returncode, text, self.err))
            if time.monotonic() > deadline:
                raise AssertionError('%r did not appear: %r' % (text, self.err))
            time.sleep(0.005)

    def wait_until(self, condition, what, timeout=None):
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while not condition():
            if self.proc.poll() is not None:
                raise AssertionError('ended (%r) before %s: %r'
                                     % (self.proc.returncode, what, self.err))
            if time.monotonic() > deadline:
                raise AssertionError('no %s: %r' % (what, self.err))
            time.sleep(0.001)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def finish(self, timeout=None):
        if self.proc.stdin:
            with contextlib.suppress(BrokenPipeError):
                self.proc.stdin.close()
        try:
            self.proc.wait(timeout or TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError('timed out: %r' % self.err)
        self._reader.join(10)
        self.proc.stderr.close()
        return Result(self.proc.returncode, self.err.encode('latin-1'), b'')


# ---------------------------------------------------------------------------
# Files

class TempDirCase(unittest.TestCase):
    """A test with its own scratch directory, removed afterwards."""

    @classmethod
    def setUpClass(cls):
        require_binary()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='quillane-e2e-')
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode=0o644):
        """The file, with exactly these bytes and mode whatever the umask (readable
        by the other user that the access tests run the binary as)."""
        p = self.path(name)
        with open(p, 'wb') as f:
            f.write(data)
        os.chmod(p, mode)
        return p

    def read(self, name):
        with open(self.path(name), 'rb') as f:
            return f.read()

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def run_here(self, args, **kw):
        kw.setdefault('cwd', self.dir)
        return run(args, **kw)

    def assertRun(self, result, status, err):
        self.assertEqual((result.status, result.err), (status, err))


def run_parallel(jobs, workers=4):
    """Runs callables side by side (encryption runs spend most of their time waiting for
    clock steps) and returns their results in order."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda job: job(), jobs))


# ---------------------------------------------------------------------------
# The oracle: OpenSSL's Blowfish through libcrypto

_crypto = None


class _BfKey(ctypes.Structure):
    _fields_ = [('P', ctypes.c_uint32 * 18), ('S', ctypes.c_uint32 * 1024)]


def _lib():
    global _crypto
    if _crypto is None:
        name = ctypes.util.find_library('crypto') or 'libcrypto.so.3'
        lib = ctypes.CDLL(name)
        lib.BF_set_key.argtypes = [ctypes.POINTER(_BfKey), ctypes.c_int, ctypes.c_char_p]
        lib.BF_set_key.restype = None
        lib.BF_cbc_encrypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_long,
                                       ctypes.POINTER(_BfKey), ctypes.c_char_p, ctypes.c_int]
        lib.BF_cbc_encrypt.restype = None
        _crypto = lib
    return _crypto


def bf_schedule(key):
    ks = _BfKey()
    _lib().BF_set_key(ctypes.byref(ks), len(key), key)
    return ks


def swap_halves(data):
    """The tool stores each 32-bit half of a block least significant byte first;
    OpenSSL most significant first. Swapping every 4-byte group maps one onto the other,
    and commutes with the CBC XOR."""
    assert len(data) % 4 == 0
    words = array.array('I', data)
    assert words.itemsize == 4
    words.byteswap()
    return words.tobytes()


def bf_cbc(key, iv, data, encrypt):
    assert len(iv) == 8 and len(data) % 8 == 0
    out = ctypes.create_string_buffer(len(data))
    ivbuf = ctypes.create_string_buffer(swap_halves(iv), 8)
    _lib().BF_cbc_encrypt(swap_halves(data), out, len(data), ctypes.byref(bf_schedule(key)),
                          ivbuf, 1 if encrypt else 0)
    return swap_halves(out.raw)


def passphrase_key(text):
    return hashlib.md5(text if isinstance(text, bytes) else text.encode()).digest()


def encrypted_size(n):
    return 0 if n == 0 else 8 + 8 * ((n + 7) // 8) + n % 8


def make_file(key, plaintext, iv=None, trailer=None):
    """An encrypted file as the format defines it: vector, CBC blocks of the zero-padded
    plaintext, and as many trailer bytes as the last block held (any values)."""
    iv = os.urandom(8) if iv is None else iv
    m = len(plaintext) % 8
    padded = plaintext + bytes((8 - m) % 8)
    trailer = os.urandom(m) if trailer is None else trailer
    assert len(trailer) == m
    return iv + bf_cbc(key, iv, padded, True) + trailer


def open_file(key, data):
    """Reads an encrypted file; returns (plaintext, padding of the last block)."""
    if len(data) < 8:
        raise ValueError('no vector')
    iv, body = data[:8], data[8:]
    k, m = divmod(len(body), 8)
    plain = bf_cbc(key, iv, body[:8 * k], False)
    if m == 0:
        return plain, b''
    if k == 0:
        return b'', b''
    cut = 8 * (k - 1) + m
    return plain[:cut], plain[cut:]


# ---------------------------------------------------------------------------
# The pseudo-terminal

class Terminal:
    """The binary on a pseudo-terminal, started through a small shell so that argv[0]
    is "quillane" and the terminal can be set up first. Output post-processing is off,
    so the transcript holds exactly the bytes the program wrote; the terminal's own echo
    is off unless asked for, so only the program's echo shows."""

    def __init__(self, args, cwd, echo=False, delay=0, stty_log=None, env=None):
        """delay: seconds between READY and the start of the program, for typing ahead.
        stty_log: a path prefix; the terminal settings are saved in .before and .after
        around the run, and the shell prints "STATUS=<status>" once the program ends."""
        if pexpect is None:
            raise unittest.SkipTest('pexpect is missing')
        env = dict(env or os.environ)
        env['PATH'] = _bindir() + ':' + env.get('PATH', '/usr/bin:/bin')
        script = 'stty -onlcr%s; ' % ('' if echo else ' -echo')
        if stty_log:
            env['QE_STTY'] = stty_log
            script += 'trap : INT TERM HUP; stty -a > "$QE_STTY.before"; echo READY; '
            script += '%s "$@"; st=$?; stty -a > "$QE_STTY.after"; echo "STATUS=$st"' % NAME
        else:
            script += 'echo READY; '
            if delay:
                script += 'sleep %s; ' % delay
            script += 'exec %s "$@"' % NAME
        self.log = io.BytesIO()
        self.child = pexpect.spawn('/bin/sh', ['-c', script, 'sh'] + list(args), cwd=cwd,
                                   env=env, echo=True, timeout=TIMEOUT,
                                   dimensions=(25, 80))
        self.child.expect_exact(b'READY\n')
        # What the program wrote may have come in the same read as READY: it is
        # already in pexpect's buffer and would never reach the log.
        self.log.write(self.child.buffer)
        self.child.logfile_read = self.log

    @property
    def screen(self):
        return self.log.getvalue().decode('latin-1')

    def expect(self, text, timeout=None):
        try:
            self.child.expect_exact(text.encode('latin-1') if isinstance(text, str) else text,
                                    timeout=timeout or TIMEOUT)
        except (pexpect.TIMEOUT, pexpect.EOF):
            raise AssertionError('%r did not appear; screen: %r' % (text, self.screen))

    def quiet_for(self, seconds):
        """Asserts that nothing more appears for a while (the program is waiting)."""
        before = self.screen
        try:
            self.child.expect(pexpect.TIMEOUT, timeout=seconds)
        except pexpect.EOF:
            raise AssertionError('ended while it should wait: %r' % self.screen)
        if self.screen != before:
            raise AssertionError('went on while it should wait: %r' % self.screen[len(before):])
        if not self.child.isalive():
            raise AssertionError('ended while it should wait')

    def wait_raw(self, timeout=10):
        """Waits until the program has the terminal in non-canonical mode, i.e. it is
        reading keystrokes one at a time."""
        deadline = time.monotonic() + timeout
        while True:
            lflag = termios.tcgetattr(self.child.child_fd)[3]
            if not lflag & termios.ICANON:
                return
            if time.monotonic() > deadline:
                raise AssertionError('terminal never left line mode; screen: %r' % self.screen)
            time.sleep(0.002)

    def send(self, data):
        self.child.send(data.encode('latin-1') if isinstance(data, str) else data)

    def key(self, data, shows=None):
        """Types one keystroke when the program reads keystrokes, and waits for what it
        shows in answer."""
        self.wait_raw()
        self.send(data)
        if shows:
            self.expect(shows)

    def type_masked(self, text, echo='#'):
        for c in text:
            self.key(c, ' ' if c == ' ' else echo)
        self.key('\r', '\n')

    def finish(self, timeout=None):
        try:
            self.child.expect(pexpect.EOF, timeout=timeout or TIMEOUT)
        except pexpect.TIMEOUT:
            self.child.terminate(force=True)
            raise AssertionError('did not end; screen: %r' % self.screen)
        self.child.close()
        return self.child.exitstatus

    def close(self):
        if self.child.isalive():
            self.child.terminate(force=True)


_BINDIR = None


def _bindir():
    """A directory with "quillane" in it, so that a shell can start it by that name."""
    global _BINDIR
    if _BINDIR is None:
        _BINDIR = tempfile.mkdtemp(prefix='quillane-e2e-bin-')
        os.chmod(_BINDIR, 0o755)
        os.symlink(BIN, os.path.join(_BINDIR, NAME))
        import atexit
        atexit.register(shutil.rmtree, _BINDIR, True)
    return _BINDIR


def nobody_binary():
    """A copy of the binary that the unprivileged user can certainly reach."""
    d = tempfile.mkdtemp(prefix='quillane-e2e-nobody-')
    os.chmod(d, 0o755)
    path = os.path.join(d, NAME)
    shutil.copy(BIN, path)
    os.chmod(path, 0o755)
    return d, path


def is_char_device(path):
    try:
        return stat.S_ISCHR(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def main():
    unittest.main(verbosity=2)
