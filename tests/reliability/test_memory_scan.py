"""No secret outlives the run: each mode runs under gdb to its exit_group, and
every writable mapping of the process is searched for the pass-phrase or key (as
given with -p/-k or typed), the derived key (the pass-phrase's MD5 digest), the
keyed Blowfish schedule (computed here by OpenSSL) and the typed plaintext, whole
and in pieces. A copy found is reported with its address, mapping and symbol.
The plaintext of a decrypted file is looked for too and reported, not failed.
Skipped (status 77) without gdb or when the binary is built with sanitizers."""

import hashlib
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import signal
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

SCANNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scan_memory_gdb.py")
TYPED = b"typed plaintext, first line of it\nand the typed second line here\n"
FILE_TEXT = b"file plaintext shown by decryption, line %d\n"
FINDINGS = []


def windows(data, width, step=1):
    if len(data) <= width:
        return [data.hex()]
    return [data[i:i + width].hex() for i in range(0, len(data) - width + 1, step)]


def keyed_schedule(key):
    """P-array and first S-box words of the Blowfish schedule for key, by the
    independent Blowfish, as they lie in memory (native 32-bit words)."""
    schedule = h.e2e.bf_schedule(key)
    return struct.pack("=18I", *schedule.P), struct.pack("=16I", *schedule.S[:16])


def secret_needles(secret, phrase):
    key = hashlib.md5(secret).digest() if phrase else secret
    p_array, s_box = keyed_schedule(key)
    needles = {"secret_text": windows(secret, 12),
               "key_schedule": windows(p_array, 16, 4) + [s_box.hex()]}
    if phrase:
        needles["derived_key"] = windows(key, 8)
    return needles


class MemoryScan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillane-scan-")
        cls.file_plain = b"".join(FILE_TEXT % i for i in range(40))
        for name in ("plain.txt", "inplace.txt"):
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(cls.file_plain)
        r = h.run(["-e", "-p" + h.PHRASE, "plain.txt", "enc.qln"], cwd=cls.dir)
        assert r.status == 0, r
        with open(os.path.join(cls.dir, "short.qln"), "wb") as f:
            f.write(b"12345")
        # Large enough for the passes to start their writer and worker threads
        # (3 MiB and a few bytes, over 2 usable CPUs or more).
        cls.big_plain = b"".join(FILE_TEXT % i for i in range(3 * 1024 * 1024 // 40 + 7))
        assert len(cls.big_plain) >= h.e2e.build_constant("pipeline_min_input_bytes_two_cpus")
        with open(os.path.join(cls.dir, "big.txt"), "wb") as f:
            f.write(cls.big_plain)
        r = h.run(["-e", "-k" + h.KEY, "big.txt", "big.qln"], cwd=cls.dir)
        assert r.status == 0, r

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def scan(self, name, args, stdin, needles, status):
        stdin_path = os.path.join(self.dir, "stdin")
        needles_path = os.path.join(self.dir, "needles.json")
        err_path = os.path.join(self.dir, "stderr")
        with open(stdin_path, "wb") as f:
            f.write(stdin)
        with open(needles_path, "w") as f:
            json.dump(needles, f)
        env = dict(os.environ, QSCAN_NEEDLES=needles_path)
        p = subprocess.run(
            ["gdb", "-batch", "-nx", "-q", "-ex", "set pagination off", "-ex", "set confirm off",
             "-ex", "catch syscall exit_group",
             # run with arguments replaces those of --args: all of them go here, through
             # the shell that gdb starts the program with.
             "-ex", "run %s < %s > /dev/null 2> %s" % (" ".join(shlex.quote(a) for a in args),
                                                      stdin_path, err_path),
             "-ex", 'printf "STATUS %d\\n", $rdi', "-ex", "source " + SCANNER, "-ex", "kill",
             h.BIN],
            cwd=self.dir, env=env, capture_output=True, timeout=120)
        out = p.stdout.decode("latin-1")
        with open(err_path, "rb") as f:
            messages = f.read().decode("latin-1")
        self.assertIn("SCANNED ", out, out + p.stderr.decode("latin-1"))
        self.assertIn("STATUS %d\n" % status, out, messages)
        hits = [line.split(None, 4)[1:] for line in out.splitlines() if line.startswith("HIT ")]
        # The control is the output file's name, which stays in the argument
        # vector: a scan that cannot find it cannot find anything.
        self.assertIn("control", [hit[0] for hit in hits], out)
        hits = [hit for hit in hits if hit[0] != "control"]
        for what, address, mapping, *symbol in hits:
            FINDINGS.append((name, what, address, mapping, symbol[0] if symbol else ""))
        return hits

    def test_no_secret_left(self):
        phrase, key = h.PHRASE.encode(), h.KEY.encode()
        typed_phrase = phrase + b"\n" + phrase + b"\n"
        typed_key = key + b"\n" + key + b"\n"
        cases = [
            # (name, args, stdin, needles, status)
            ("-e, pass-phrase by -p", ["-e", "-p" + h.PHRASE, "plain.txt", "o1.qln"], b"",
             secret_needles(phrase, True), 0),
            ("-e, pass-phrase typed", ["-e", "plain.txt", "o2.qln"], typed_phrase,
             secret_needles(phrase, True), 0),
            ("-e, key by -k", ["-e", "-k" + h.KEY, "plain.txt", "o3.qln"], b"",
             secret_needles(key, False), 0),
            ("-e, key typed", ["-e", "plain.txt", "o4.qln"], typed_key,
             secret_needles(key, False), 0),
            ("-e, key typed with clear echo", ["-e", "-c", "plain.txt", "o5.qln"], typed_key,
             secret_needles(key, False), 0),
            ("-ek, pass-phrase by -p, text typed", ["-ek", "-p" + h.PHRASE, "o6.qln"],
             TYPED + b"\n", dict(secret_needles(phrase, True), **{"typed_plaintext": windows(TYPED, 12)}), 0),
            ("-ek, key and text typed, clear echo", ["-ek", "-c", "o7.qln"],
             typed_key + TYPED + b"\n",
             dict(secret_needles(key, False), **{"typed_plaintext": windows(TYPED, 12)}), 0),
            ("-ds, pass-phrase typed", ["-ds", "-l=0", "enc.qln"], typed_phrase,
             dict(secret_needles(phrase, True), **{"file_plaintext": windows(self.file_plain, 24, 24)}), 0),
            ("-d, pass-phrase by -p", ["-d", "-p" + h.PHRASE, "enc.qln", "o8.txt"], b"",
             dict(secret_needles(phrase, True), **{"file_plaintext": windows(self.file_plain, 24, 24)}), 0),
            ("-d on threads, key by -k", ["-d", "-k" + h.KEY, "big.qln", "o14.txt"], b"",
             dict(secret_needles(key, False), **{"file_plaintext": windows(
                 self.big_plain[:2048] + self.big_plain[-2048:], 24, 24)}), 0),
            ("-e on threads, key typed", ["-e", "big.txt", "o15.qln"], typed_key,
             secret_needles(key, False), 0),
            ("-eo, key typed", ["-eo", "inplace.txt"], typed_key,
             dict(secret_needles(key, False), **{"file_plaintext": windows(self.file_plain, 24, 24)}), 0),
            ("fatal 533 after a typed pass-phrase", ["-d", "short.qln", "o9.txt"], typed_phrase,
             secret_needles(phrase, True), 1),
            ("entries that differ, then agree", ["-e", "plain.txt", "o13.qln"],
             b"first attempt at a long pass-phrase, not confirmed\n"
             b"second attempt at a long pass-phrase, no match\n" + typed_key,
             dict(secret_needles(key, False), **{"earlier_entries": windows(
                 b"first attempt at a long pass-phrase, not confirmed", 12) + windows(
                 b"second attempt at a long pass-phrase, no match", 12)}), 0),
            ("fatal 421 (-p too short)", ["-e", "-p" + h.PHRASE[:20], "plain.txt", "o11.qln"], b"",
             {"secret_text": windows(phrase[:20], 12)}, 1),
            ("fatal 397 after a short key typed twice", ["-e", "plain.txt", "o12.qln"],
             b"short\nshort\n" + typed_key, {"secret_text": [b"short".hex()]}, 1),
        ]
        for name, args, stdin, needles, status in cases:
            with self.subTest(case=name):
                self.scan_case(name, args, stdin, needles, status)

    def scan_case(self, name, args, stdin, needles, status):
        needles = dict(needles, control=[args[-1].encode().hex()])
        hits = self.scan(name, args, stdin, needles, status)
        secret_hits = [hit for hit in hits if hit[0] != "file_plaintext"]
        self.assertEqual(secret_hits, [], "%s: secrets left in memory" % name)

    # A -p/-k text is copied into the options when the command line is read; every
    # exit before the key is set up must wipe it there.
    def test_early_errors(self):
        for name, args, secret in [
            ("fatal 346 with -p", ["-e", "-p" + h.PHRASE, "missing.txt", "o10.qln"], h.PHRASE),
            ("fatal 348 with -k", ["-d", "-k" + h.KEY, "enc.qln", "ENC.qln"], h.KEY),
        ]:
            with self.subTest(case=name):
                self.scan_case(name, args, b"", {"secret_text": windows(secret.encode(), 12)}, 1)

    # The usage text ends the run without the fatal exit; it wipes the same secrets.
    usage_exits = [
        ("usage text after -p", ["-p" + h.PHRASE, "-x"], h.PHRASE),
        ("usage text asked for after -k", ["-k" + h.KEY, "-h"], h.KEY),
    ]


def _usage_exit_test(name, args, secret):
    def test(self):
        self.scan_case(name, args, b"", {"secret_text": windows(secret.encode(), 12)}, 1)
    return test


for _i, (_name, _args, _secret) in enumerate(MemoryScan.usage_exits):
    setattr(MemoryScan, "test_usage_exit_%d" % _i, _usage_exit_test(_name, _args, _secret))


class TerminalScan(unittest.TestCase):
    """The same scan after runs on a terminal, gdb attached while the binary waits
    at a prompt: typed on a real terminal, and ended by an interrupt halfway
    through typing, where the fatal exit must wipe what was typed."""

    def attach_and_scan(self, run, needles_path):
        gdb = subprocess.Popen(
            ["gdb", "-batch", "-nx", "-q", "-p", str(run.proc.pid),
             "-ex", "handle SIGINT SIGTERM SIGHUP nostop noprint pass",
             "-ex", "catch syscall exit_group", "-ex", "echo ATTACHED\n", "-ex", "continue",
             "-ex", 'printf "STATUS %d\\n", $rdi', "-ex", "source " + SCANNER,
             "-ex", "kill"],
            env=dict(os.environ, QSCAN_NEEDLES=needles_path), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        return gdb

    def test_typed_on_a_terminal(self):
        phrase = h.PHRASE.encode()
        self.run_cases([
                # (name, args, steps, status, needles)
                ("-e, pass-phrase typed on the terminal", ["-e", "in.txt", "a.qln"],
                 [("enter key or pass-phrase=>", h.PHRASE + "\r"),
                  ("re-enter (to confirm)=>", h.PHRASE + "\r")], 0, secret_needles(phrase, True)),
                ("SIGINT halfway through the first entry", ["-e", "in.txt", "b.qln"],
                 [("enter key or pass-phrase=>", h.PHRASE[:30]), ("", signal.SIGINT)], 1,
                 {"secret_text": windows(phrase[:30], 12)}),
                ("SIGTERM halfway through a typed line", ["-ek", "-p" + h.PHRASE, "c.qln"],
                 [("Enter plaintext. (Empty line ends input)\n", TYPED.decode().replace("\n", "\r")),
                  ("", "and a half typed line of secrets"), ("", signal.SIGTERM)], 1,
                 dict(secret_needles(phrase, True),
                      **{"typed_plaintext": windows(TYPED + b"and a half typed line of secrets", 12)})),
        ])

    # An interrupt while the confirmation is typed ends the run from inside the
    # masked read, which wipes its own buffer: the first entry must go too.
    def test_interrupt_at_the_confirmation(self):
        self.run_cases([
            ("SIGINT halfway through the confirmation", ["-e", "in.txt", "b.qln"],
             [("enter key or pass-phrase=>", h.PHRASE + "\r"),
              ("re-enter (to confirm)=>", h.PHRASE[:20]), ("", signal.SIGINT)], 1,
             {"secret_text": windows(h.PHRASE.encode(), 12)})])

    # The -p text is still in the options at the data-disk pause.
    def test_interrupt_at_the_disk_pause(self):
        self.run_cases([
            ("SIGINT at the -f pause with -p", ["-f", "-e", "-p" + h.PHRASE, "in.txt", "d.qln"],
             [("Insert data disk and press any key to continue...\n", ""), ("", signal.SIGINT)], 1,
             {"secret_text": windows(h.PHRASE.encode(), 12)})])

    def run_cases(self, cases):
        tmp = tempfile.mkdtemp(prefix="quillane-scan-")
        try:
            with open(os.path.join(tmp, "in.txt"), "wb") as f:
                f.write(b"terminal scan input\n" * 20)
            for name, args, steps, status, needles in cases:
                with self.subTest(case=name):
                    needles_path = os.path.join(tmp, "needles.json")
                    with open(needles_path, "w") as f:
                        json.dump(dict(needles, control=[args[-1].encode().hex()]), f)
                    run = h.PtyRun(args, cwd=tmp)
                    gdb = None
                    for prompt, action in steps:
                        if prompt:
                            run.wait_for(prompt)
                        if gdb is None:
                            gdb = self.attach_and_scan(run, needles_path)
                            line = gdb.stdout.readline()
                            while line and b"ATTACHED" not in line:
                                line = gdb.stdout.readline()
                            time.sleep(0.2)  # until gdb has let the process go on
                        if isinstance(action, str):
                            if action:
                                run.type(action)
                            time.sleep(0.1)
                        else:
                            run.signal(action)
                    out = gdb.communicate(timeout=60)[0].decode("latin-1")
                    run.finish()
                    self.assertIn("STATUS %d\n" % status, out, out)
                    hits = [l.split(None, 4)[1:] for l in out.splitlines() if l.startswith("HIT ")]
                    self.assertIn("control", [hit[0] for hit in hits], out)
                    hits = [hit for hit in hits if hit[0] != "control"]
                    for what, address, mapping, *symbol in hits:
                        FINDINGS.append((name, what, address, mapping, symbol[0] if symbol else ""))
                    self.assertEqual(hits, [], "%s: secrets left in memory" % name)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class ScannerControl(unittest.TestCase):
    def test_finds_a_live_schedule(self):
        # Stopped at the first stream close of an encryption, while the key schedule
        # is still in use, the scan must find it: the needles are right.
        tmp = tempfile.mkdtemp(prefix="quillane-scan-")
        try:
            with open(os.path.join(tmp, "in.txt"), "wb") as f:
                f.write(b"x" * 100)
            with open(os.path.join(tmp, "needles.json"), "w") as f:
                json.dump(secret_needles(h.PHRASE.encode(), True), f)
            p = subprocess.run(
                ["gdb", "-batch", "-nx", "-q", "-ex", "break platform::stream_close",
                 "-ex", "run -e %s in.txt out.qln < /dev/null 2> /dev/null"
                 % shlex.quote("-p" + h.PHRASE),
                 "-ex", "source " + SCANNER, "-ex", "kill", h.BIN],
                cwd=tmp, env=dict(os.environ, QSCAN_NEEDLES=os.path.join(tmp, "needles.json")),
                capture_output=True, timeout=120)
            out = p.stdout.decode("latin-1")
            if "Breakpoint 1, " not in out:
                self.skipTest("no symbol platform::stream_close in the binary")
            self.assertIn("HIT key_schedule", out, out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def tearDownModule():
    if FINDINGS:
        print("\ncopies found at exit (case, what, address, mapping, symbol):", file=sys.stderr)
        for finding in FINDINGS:
            print("  " + " | ".join(finding), file=sys.stderr)
    else:
        print("\nno copy of any secret or plaintext found at exit", file=sys.stderr)


if __name__ == "__main__":
    h.require_binary()
    h.require_tool_on_plain_binary("gdb")
    unittest.main(verbosity=2)
