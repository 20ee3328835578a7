"""Valgrind memcheck over end-to-end runs of every mode: no invalid read or
write, no use of uninitialised memory, no definite leak. Skipped (status 77)
without valgrind or when the binary is built with sanitizers."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

VALGRIND = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--track-fds=no",
            "--leak-check=full", "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
            "--undef-value-errors=yes", "--quiet"]


class Memcheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillane-valgrind-")
        with open(os.path.join(cls.dir, "plain.txt"), "wb") as f:
            f.write(b"".join(b"line %d of the plaintext\n" % i for i in range(300)) + b"tail")
        with open(os.path.join(cls.dir, "short.qln"), "wb") as f:
            f.write(b"12345")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def memcheck(self, args, stdin=b"", status=0):
        p = subprocess.run(VALGRIND + [h.BIN, *args], cwd=self.dir, input=stdin,
                           capture_output=True, timeout=240)
        err = p.stderr.decode("latin-1")
        self.assertNotEqual(p.returncode, 99, err)
        # With --quiet, valgrind writes nothing but its findings ("==pid== ...").
        findings = [line for line in err.splitlines() if line.startswith("==")]
        self.assertEqual(findings, [], err)
        self.assertEqual(p.returncode, status, err)
        return err

    def test_every_mode(self):
        p = "-p" + h.PHRASE
        typed_key = (h.KEY + "\n") * 2
        cases = [
            ("-e, pass-phrase given", ["-e", p, "plain.txt", "a.qln"], b"", 0),
            ("-e, key typed", ["-e", "plain.txt", "b.qln"], typed_key.encode(), 0),
            ("-d", ["-d", p, "a.qln", "a.txt"], b"", 0),
            ("-ek", ["-ek", p, "c.qln"], b"typed line one\ntyped line two\n\n", 0),
            ("-ek, clear echo, key typed", ["-ek", "-c", "d.qln"],
             (typed_key + "clear line\n\n").encode(), 0),
            ("-ds with the pager", ["-ds", "-l=5", p, "a.qln"], b"", 0),
            ("-eo", ["-eo", p, "a.txt"], b"", 0),
            ("fatal: short input", ["-d", p, "short.qln", "e.txt"], b"", 1),
            ("fatal: usage", ["-x"], b"", 1),
            ("fatal: keys differ", ["-e", "plain.txt", "f.qln"],
             (h.KEY + "\n" + h.KEY[:-1] + "\n").encode(), 1),
        ]
        for name, args, stdin, status in cases:
            with self.subTest(case=name):
                self.memcheck(args, stdin, status)


if __name__ == "__main__":
    h.require_binary()
    h.require_tool_on_plain_binary("valgrind")
    unittest.main(verbosity=2)
