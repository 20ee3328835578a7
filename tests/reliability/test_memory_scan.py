"""No secret outlives the run: each mode runs under gdb to its exit_group, and
every writable mapping of the process is searched for the pass-phrase or key (as
given with -p/-k or typed), the derived key (the pass-phrase's MD5 digest), the
keyed Blowfish schedule (computed here by OpenSSL) and the typed plaintext, whole
and in pieces. A copy found is reported with its address, mapping and symbol.
The plaintext of a decrypted file is looked for too and reported, not failed.
Skipped (status 77) without gdb or when the binary is built with sanitizers."""

import ctypes
import ctypes.util
import hashlib
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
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
    """P-array and first S-box words of the Blowfish schedule for key, by OpenSSL,
    as they lie in memory (native 32-bit words)."""
    crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    schedule = (ctypes.c_uint32 * (18 + 4 * 256))()
    crypto.BF_set_key(ctypes.byref(schedule), len(key), key)
    p_array = struct.pack("<18I", *schedule[:18])
    s_box = struct.pack("<16I", *schedule[18:34])
    return p_array, s_box


def secret_needles(secret, phrase):
    key = hashlib.md5(secret).digest() if phrase else secret
    p_array, s_box = keyed_schedule(key)
    needles = {"secret text": windows(secret, 12),
               "key schedule": windows(p_array, 16, 4) + [s_box.hex()]}
    if phrase:
        needles["derived key"] = windows(key, 8)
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
             TYPED + b"\n", dict(secret_needles(phrase, True), **{"typed plaintext": windows(TYPED, 12)}), 0),
            ("-ek, key and text typed, clear echo", ["-ek", "-c", "o7.qln"],
             typed_key + TYPED + b"\n",
             dict(secret_needles(key, False), **{"typed plaintext": windows(TYPED, 12)}), 0),
            ("-ds, pass-phrase typed", ["-ds", "-l=0", "enc.qln"], typed_phrase,
             dict(secret_needles(phrase, True), **{"file plaintext": windows(self.file_plain, 24, 24)}), 0),
            ("-d, pass-phrase by -p", ["-d", "-p" + h.PHRASE, "enc.qln", "o8.txt"], b"",
             dict(secret_needles(phrase, True), **{"file plaintext": windows(self.file_plain, 24, 24)}), 0),
            ("-eo, key typed", ["-eo", "inplace.txt"], typed_key,
             dict(secret_needles(key, False), **{"file plaintext": windows(self.file_plain, 24, 24)}), 0),
            ("fatal 533 after a typed pass-phrase", ["-d", "short.qln", "o9.txt"], typed_phrase,
             secret_needles(phrase, True), 1),
        ]
        for name, args, stdin, needles, status in cases:
            with self.subTest(case=name):
                needles = dict(needles, control=[args[-1].encode().hex()])
                hits = self.scan(name, args, stdin, needles, status)
                secret_hits = [hit for hit in hits if hit[0] != "file plaintext"]
                self.assertEqual(secret_hits, [], "%s: secrets left in memory" % name)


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
            self.assertIn("HIT key schedule", out, out)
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
    if shutil.which("gdb") is None:
        print("gdb is not installed: skipped", file=sys.stderr)
        sys.exit(77)
    if h.SANITIZED:
        print("the binary is built with sanitizers: skipped", file=sys.stderr)
        sys.exit(77)
    unittest.main(verbosity=2)
