"""The built binary in surroundings of its process that most runs never meet:
descriptors in non-blocking mode, whose reads and writes answer EAGAIN when
nothing can move yet, and small stack size limits.

A write that would block waits until it can go on, and a read that would block
waits for the bytes: neither counts as a failure or as the end of the input, on
any stream (the message stream, standard input, the terminal, the files). A stack
limit as small as 32 KiB ends no run with a crash: every mode keeps its status.
"""

import fcntl
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

# Larger than a pipe's buffer (64 KiB) and than the streams' buffers several
# times over, so that writes fill the pipe and reads take many turns.
PLAIN_BYTES = 300000
assert PLAIN_BYTES >= 4 * h.STREAM_BUFFER_BYTES


def pipe_name(fd):
    """How /proc/self/fd names the pipe (both ends alike), as the interposer matches it."""
    return os.readlink("/proc/self/fd/%d" % fd)


def set_nonblocking(fd):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)


def drain_slowly(fd, pause_first=0.3, piece=4096, pause=0.002):
    """Everything written to the pipe until its last writer closes, read late and
    in small pieces, as a slow reader takes it."""
    time.sleep(pause_first)
    got = bytearray()
    while True:
        data = os.read(fd, piece)
        if not data:
            return bytes(got)
        got += data
        time.sleep(pause)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillane-surroundings-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def encrypt(self, plain, name):
        self.write("plain.tmp", plain)
        r = h.run(["-e", "-p" + h.PHRASE, "plain.tmp", name], cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        os.remove(self.path("plain.tmp"))

    def messages_through_pipe(self, args, nonblocking, again=False):
        """Runs the binary with its message stream a pipe that a slow reader drains,
        set non-blocking when asked, or with every other write to it refused with
        EAGAIN (the interposer) when asked; returns (status, every byte it wrote)."""
        r, w = os.pipe()
        if nonblocking:
            set_nonblocking(w)
        env = h.fault_env(again_path=pipe_name(r)) if again else None
        proc = subprocess.Popen([h.BIN, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stderr=w, env=env, preexec_fn=h._child_setup())
        os.close(w)
        try:
            err = drain_slowly(r)
        finally:
            os.close(r)
        return proc.wait(timeout=120), err


class NonBlockingPipe(Case):
    """A real pipe set O_NONBLOCK, as whoever reads it may set it."""

    def test_screen_output_into_a_nonblocking_pipe_read_slowly_is_whole(self):
        plain = h.pattern(PLAIN_BYTES)
        self.encrypt(plain, "f.qln")
        args = ["-ds", "-p" + h.PHRASE, "f.qln"]
        status, reference = self.messages_through_pipe(args, nonblocking=False)
        self.assertEqual(status, 0)
        self.assertTrue(reference.endswith(h.e2e.done(PLAIN_BYTES, "decrypted",
                                                      h.BIN).encode()), reference[-200:])
        status, err = self.messages_through_pipe(args, nonblocking=True)
        self.assertEqual(status, 0, err[-200:])
        self.assertEqual(len(err), len(reference))
        self.assertEqual(err, reference)

    def test_typed_text_from_a_nonblocking_pipe_written_slowly(self):
        r, w = os.pipe()
        set_nonblocking(r)
        lines = [b"line %d of the typed text\n" % i for i in range(5)]

        def feed():
            for line in lines:
                time.sleep(0.05)  # the binary's read finds the pipe empty meanwhile
                os.write(w, line)
            os.write(w, b"\n")
            os.close(w)

        writer = threading.Thread(target=feed)
        proc = subprocess.Popen([h.BIN, "-ek", "-p" + h.PHRASE, "out.qln"], cwd=self.dir,
                                stdin=r, stderr=subprocess.PIPE, preexec_fn=h._child_setup())
        os.close(r)
        writer.start()
        err = proc.communicate(timeout=60)[1]
        writer.join()
        self.assertEqual(proc.returncode, 0, err[-300:])
        self.assertEqual(h.decrypt(self.read("out.qln"), h.phrase_key()), b"".join(lines))

    def test_named_standard_streams_as_nonblocking_pipes(self):
        # /dev/stdin as the input, written slowly, and /dev/stdout as the output,
        # read slowly: both pipes non-blocking, both through their own descriptor.
        plain = h.pattern(PLAIN_BYTES, seed=6)
        self.encrypt(plain, "in.qln")
        with open(self.path("in.qln"), "rb") as f:
            encrypted = f.read()
        for mode, source in [("-e", plain), ("-d", encrypted)]:
            with self.subTest(mode=mode):
                in_r, in_w = os.pipe()
                out_r, out_w = os.pipe()
                set_nonblocking(in_r)
                set_nonblocking(out_w)
                proc = subprocess.Popen([h.BIN, mode, "-p" + h.PHRASE, "/dev/stdin",
                                         "/dev/stdout"], cwd=self.dir, stdin=in_r,
                                        stdout=out_w, stderr=subprocess.PIPE,
                                        preexec_fn=h._child_setup())
                os.close(in_r)
                os.close(out_w)

                def feed():
                    try:
                        for at in range(0, len(source), 50000):
                            time.sleep(0.05)  # the binary finds the pipe empty meanwhile
                            os.write(in_w, source[at:at + 50000])
                    except BrokenPipeError:
                        pass  # the run ended early; the status says why
                    os.close(in_w)

                writer = threading.Thread(target=feed)
                writer.start()
                got = drain_slowly(out_r)
                os.close(out_r)
                writer.join()
                err = proc.stderr.read().decode("latin-1")
                proc.stderr.close()
                self.assertEqual(proc.wait(timeout=60), 0, err)
                self.assertIn(" done, ", err)
                self.assertEqual(got if mode == "-d" else h.decrypt(got, h.phrase_key()), plain)


@unittest.skipIf(h.SANITIZED, "the sanitizers' run-time does its own reads and writes")
class EveryStreamAnswersAgain(Case):
    """Every other read and write of one stream fails with EAGAIN (the interposer),
    as those of a non-blocking descriptor do when nothing can move yet. Each run
    must end as it would without: status 0 and the same files."""

    def setUp(self):
        super().setUp()
        if not os.path.exists(h.FAULT_LIB):
            self.skipTest("the interposer is not built")

    def files_for(self, mode, plain):
        """The arguments after the key for mode, and the file it writes."""
        if mode == "-e":
            self.write("in.bin", plain)
            return ["in.bin", "out.qln"], "out.qln"
        if mode == "-d":
            self.encrypt(plain, "in.qln")
            return ["in.qln", "out.bin"], "out.bin"
        if mode == "-eo":
            self.write("file.bin", plain)
            return ["file.bin"], "file.bin"
        if mode == "-ds":
            self.encrypt(plain, "in.qln")
            return ["in.qln"], None
        return ["out.qln"], "out.qln"

    def test_each_stream_of_each_mode(self):
        plain = h.pattern(PLAIN_BYTES, seed=3)
        typed = b"".join(b"typed line %d\n" % i for i in range(40))
        for mode, stream in [("-e", "input"), ("-e", "output"), ("-d", "input"),
                             ("-d", "output"), ("-eo", "file"), ("-ds", "messages"),
                             ("-ek", "keyboard")]:
            with self.subTest(mode=mode, stream=stream):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                names, out = self.files_for(mode, plain)
                args = [mode, "-p" + h.PHRASE, *names]
                if stream == "messages":
                    status, reference = self.messages_through_pipe(args, nonblocking=False)
                    self.assertEqual(status, 0)
                    status, err = self.messages_through_pipe(args, nonblocking=False,
                                                             again=True)
                    self.assertEqual(status, 0, err[-200:])
                    self.assertEqual(err, reference)
                    continue
                if stream == "keyboard":
                    r, w = os.pipe()
                    proc = subprocess.Popen([h.BIN, *args], cwd=self.dir, stdin=r,
                                            stderr=subprocess.PIPE,
                                            env=h.fault_env(again_path=pipe_name(r)),
                                            preexec_fn=h._child_setup())
                    os.close(r)
                    os.write(w, typed + b"\n")
                    os.close(w)
                    err = proc.communicate(timeout=60)[1].decode("latin-1")
                    result, expected = h.Result(proc.returncode, err), typed
                else:
                    target = {"input": names[0], "output": out, "file": out}[stream]
                    where = os.path.join(os.path.realpath(self.dir), target)
                    result = h.run(args, cwd=self.dir, env=h.fault_env(again_path=where))
                    expected = plain
                self.assertEqual(result.status, 0, result)
                self.assertIn(" done, ", result.err)
                data = self.read(out)
                self.assertEqual(data if mode == "-d" else h.decrypt(data, h.phrase_key()),
                                 expected)

    def test_key_dialogue_on_a_terminal_that_answers_again(self):
        plain = h.pattern(5000, seed=4)
        self.write("in.bin", plain)
        run = h.PtyRun(["-e", "in.bin", "out.qln"], cwd=self.dir,
                       env=lambda terminal: h.fault_env(again_path=terminal))
        run.wait_for("enter key or pass-phrase=>")
        run.type(h.PHRASE + "\r")
        run.wait_for("re-enter (to confirm)=>")
        run.type(h.PHRASE + "\r")
        r = run.finish()
        self.assertEqual(r.status, 0, r)
        self.assertEqual(run.stty_before, run.stty_after, "terminal not restored")
        # The masked echo of both entries reached the terminal.
        self.assertEqual(r.console.count(h.e2e.masked(h.PHRASE)[:-1].encode()), 2, r.console)
        self.assertEqual(h.decrypt(self.read("out.qln"), h.phrase_key()), plain)


def stack_limit(limit):
    def setup():
        h._child_setup()()
        resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))
    return setup


@unittest.skipIf(h.SANITIZED, "the sanitizers' run-time needs a stack of its own")
class SmallStack(Case):
    """Every mode, its key dialogue and its fatal path under small stack limits
    (the size ulimit -s and prlimit --stack set): each run keeps its status, never
    139. 64 KiB was the size of the stack scrub; 72 KiB crashed some runs, as
    address randomisation moved the top. Below about 20 KiB a run crashes now and
    then with no scrub at all, as a plain /bin/true does at 17 KiB: the C
    library's start-up and the system's random gap of up to 8 KiB below the
    arguments take it; so 32 KiB is the smallest limit asked for."""

    LIMITS = [32 * 1024, 64 * 1024, 72 * 1024]

    def run_limited(self, args, limit, stdin=b""):
        proc = subprocess.Popen([h.BIN, *args], cwd=self.dir, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=stack_limit(limit))
        err = proc.communicate(stdin, timeout=60)[1]
        return h.Result(proc.returncode, err.decode("latin-1"))

    def test_every_mode_keeps_its_status(self):
        plain = h.pattern(100000, seed=5)
        key = h.phrase_key()
        dialogue = (h.PHRASE + "\n" + h.PHRASE + "\n").encode()
        typed = b"a line typed\nand another\n"
        for limit in self.LIMITS:
            for case in ["-e", "-e typed key", "-eo", "-ek", "-d", "-ds", "-h", "339", "516"]:
                with self.subTest(limit=limit, case=case):
                    for name in os.listdir(self.dir):
                        os.remove(self.path(name))
                    self.write("in.bin", plain)
                    self.encrypt(plain, "in.qln")
                    stdin, check = b"", None
                    if case == "-e":
                        args = ["-e", "-p" + h.PHRASE, "in.bin", "out.qln"]
                        check = ("out.qln", plain)
                    elif case == "-e typed key":
                        args, stdin = ["-e", "in.bin", "out.qln"], dialogue
                        check = ("out.qln", plain)
                    elif case == "-eo":
                        args, check = ["-eo", "-p" + h.PHRASE, "in.bin"], ("in.bin", plain)
                    elif case == "-ek":
                        args, stdin = ["-ek", "-p" + h.PHRASE, "out.qln"], typed + b"\n"
                        check = ("out.qln", typed)
                    elif case == "-d":
                        args = ["-d", "-p" + h.PHRASE, "in.qln", "out.bin"]
                    elif case == "-ds":
                        args = ["-ds", "-p" + h.PHRASE, "in.qln"]
                    elif case == "-h":
                        args = ["-h"]
                    elif case == "339":
                        args = ["-ds", "-p" + h.PHRASE, "absent.qln"]
                    else:
                        args = ["-e", "-p" + h.PHRASE, "in.bin", "out.qln"]
                    if case == "516":
                        # A write fails half way: the message, the rub-out, the scrub.
                        proc = subprocess.Popen(
                            [h.BIN, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                            preexec_fn=lambda: (stack_limit(limit)(),
                                                h._child_setup(fsize=50000)()))
                        r = h.Result(proc.wait(timeout=60),
                                     proc.stderr.read().decode("latin-1"))
                        proc.stderr.close()
                    else:
                        r = self.run_limited(args, limit, stdin)
                    if case == "339":
                        h.expect_fatal(self, r, 339, "No file or no read access, absent.qln\n")
                    elif case == "516":
                        h.expect_fatal(self, r, 516, "Error writing to out.qln\n")
                        self.assertFalse(os.path.exists(self.path("out.qln")))
                    elif case == "-h":
                        self.assertEqual(r.status, 1, r)
                        self.assertIn("Usage summary: ", r.err)
                    else:
                        self.assertEqual(r.status, 0, r)
                        self.assertIn(" done, ", r.err)
                    if case == "-d":
                        self.assertEqual(self.read("out.bin"), plain)
                    if case == "-ds":
                        self.assertIn(plain[:1000].replace(b"\n", b"\r\n").decode("latin-1"),
                                      r.err)
                    if check is not None:
                        self.assertEqual(h.decrypt(self.read(check[0]), key), check[1])


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
