"""The initialisation vector of the built binary (QUILLANE_BIN) cannot be
predicted from what an observer can know.

With the secret on the command line no timing sample waits for a person: the
pool is the argument-vector address (fixed when address randomisation is off),
the start time and clock steps taken back to back. Runs started together under
`setarch -R` therefore fill identical pools; their vectors must still differ,
which only the system's random bytes hashed with the pool can give.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RUNS = 16


class Vector(unittest.TestCase):
    def test_runs_with_the_same_pool_get_different_vectors(self):
        if shutil.which("setarch") is None:
            self.skipTest("setarch is not installed")
        with tempfile.TemporaryDirectory() as scratch:
            with open(os.path.join(scratch, "in"), "wb") as f:
                f.write(b"the same plaintext every time\n")
            # Started together, in the same second of the calendar as a rule; a
            # run that crosses a second only makes the vectors differ more.
            runs = [subprocess.Popen(["setarch", "-R", h.BIN, "-e", "-k" + h.KEY, "in",
                                      "out%d" % i], cwd=scratch, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    for i in range(RUNS)]
            for run in runs:
                _, err = run.communicate(timeout=120)
                self.assertEqual(run.returncode, 0, err)
            vectors = set()
            for i in range(RUNS):
                with open(os.path.join(scratch, "out%d" % i), "rb") as f:
                    data = f.read()
                vectors.add(data[:8])
                # Each file still decrypts to the plaintext under the one key.
                self.assertEqual(h.decrypt(data, h.KEY.encode()),
                                 b"the same plaintext every time\n")
            self.assertEqual(len(vectors), RUNS)


if __name__ == "__main__":
    h.require_binary()
    unittest.main()
