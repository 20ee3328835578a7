"""Another program changes the file while the built binary reads it: it cuts the
input short or adds to it in the middle of a pass made slow by the write-fault
interposer (each large write of the output waits).

No such run ends "done": -e and -d end with "%s changed while it was being read"
(570) and their new output rubbed out; -eo ends with "%s changed during the pass,
left as it is" (571), the file kept as the two programs left it. Files whose
size tells nothing (/proc's, which report 0 bytes, /sys's, which report a page)
are read to their end and encrypted as before.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

# Sixteen chunks, each written by one delayed write: the change, made once the
# first is out, comes long before the end, however loaded the machine.
SLOW_PASS_BYTES = 16 * h.CHUNK_BYTES
SLOW_WRITE_US = 100000
# Writes no larger than a stream's buffer go at full speed.
STREAM_BUFFER_BYTES = h.STREAM_BUFFER_BYTES

CHANGED = "%s changed while it was being read\n"
CHANGED_IN_PLACE = "%s changed during the pass, left as it is\n"


def cut(name):
    os.truncate(name, os.path.getsize(name) // 3)


def add_to(name):
    with open(name, "ab") as f:
        f.write(b"a line another program added\n")


class Changes(h.e2e.TempDirCase):
    def run_while(self, args, slow, started, change):
        """Runs args with the writes to slow delayed; once started() holds, change()."""
        env = h.fault_env(self.path(slow), delay_us=SLOW_WRITE_US)
        env["QFAULT_DELAY_ABOVE"] = str(STREAM_BUFFER_BYTES)
        result = []
        runner = threading.Thread(
            target=lambda: result.append(h.run(args, cwd=self.dir, env=env, timeout=120)))
        runner.start()
        end = time.monotonic() + 30
        while not started() and time.monotonic() < end and runner.is_alive():
            time.sleep(0.005)
        self.assertTrue(started(), "the pass did not start")
        change()
        runner.join()
        return result[0]

    def output_started(self, name):
        return lambda: self.exists(name) and os.path.getsize(self.path(name)) > 8

    def test_a_new_output(self):
        table = [("-e", "cut", cut), ("-e", "added to", add_to),
                 ("-d", "cut", cut), ("-d", "added to", add_to)]
        for mode, what, change in table:
            with self.subTest(mode=mode, change=what):
                plain = os.urandom(SLOW_PASS_BYTES)
                if mode == "-e":
                    self.write("in", plain)
                else:
                    self.write("plain", plain)
                    r = h.run(["-e", "-p" + h.PHRASE, "plain", "in"], cwd=self.dir)
                    self.assertEqual(r.status, 0, r)
                r = self.run_while([mode, "-p" + h.PHRASE, "in", "out"], "out",
                                   self.output_started("out"), lambda: change(self.path("in")))
                h.expect_fatal(self, r, 570, CHANGED % "in")
                self.assertFalse(self.exists("out"), "the output was left behind")
                for name in ("in", "out", "plain"):
                    if self.exists(name):
                        os.remove(self.path(name))

    def test_in_place(self):
        for what, change in [("cut", cut), ("added to", add_to)]:
            with self.subTest(change=what):
                plain = os.urandom(SLOW_PASS_BYTES)
                self.write("file", plain)
                os.utime(self.path("file"), (0, 0))
                r = self.run_while(["-eo", "-p" + h.PHRASE, "file"], "file",
                                   lambda: os.stat(self.path("file")).st_mtime_ns > 10**9,
                                   lambda: change(self.path("file")))
                h.expect_fatal(self, r, 571, CHANGED_IN_PLACE % "file")
                self.assertTrue(self.exists("file"), "the file was deleted")
                self.assertNotIn("put back", r.err)

    def test_sizes_that_tell_nothing(self):
        for source in ("/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled"):
            if not os.path.exists(source):
                continue
            with self.subTest(source=source):
                r = h.run(["-e", "-p" + h.PHRASE, source, "out"], cwd=self.dir)
                self.assertEqual(r.status, 0, r)
                self.assertGreater(len(h.decrypt(self.read("out"), h.phrase_key())), 0)
                os.remove(self.path("out"))


if __name__ == "__main__":
    h.require_binary()
    unittest.main(verbosity=2)
