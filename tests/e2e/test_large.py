"""A file just over 4 GiB, encrypted in place and decrypted again: offsets, positions and
counts must not wrap at 32 bits."""

import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2e_support import (BIN, SANITIZED, TempDirCase, banner, bf_cbc, done, encrypted_size,
                         main)

KEY = b'Large-File-Key'
N = (1 << 32) + 5          # the last block is short, so a trailer follows it
CHUNK = 1 << 20


@unittest.skipIf(SANITIZED, 'too slow under the sanitizers; the release build runs it')
class OverFourGiB(TempDirCase):

    def setUp(self):
        super().setUp()
        free = shutil.disk_usage(self.dir).free
        if free < encrypted_size(N) + (1 << 30):
            self.skipTest('needs %d bytes free, has %d' % (encrypted_size(N), free))

    def block_plaintext(self, f, index):
        """Deciphers cipher block number index (1-based) with the block before it."""
        f.seek(8 * (index - 1))
        chain, block = f.read(8), f.read(8)
        return bf_cbc(KEY, chain, block, False)

    def test_in_place_then_back(self):
        name = self.path('big')
        with open(name, 'wb') as f:
            f.truncate(N)
        r = subprocess.run(['quillane', '-eo', '-k' + KEY.decode(), 'big'], executable=BIN,
                           cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=600)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (0, banner() + 'Encrypting from big to big\n' + done(N)))
        self.assertEqual(os.path.getsize(name), encrypted_size(N))
        blocks = (N + 7) // 8
        with open(name, 'rb') as f:
            # the first block, the blocks around the 4 GiB offset, and the last one
            for index in (1, 2, (1 << 29) - 1, 1 << 29, (1 << 29) + 1, blocks):
                with self.subTest(block=index):
                    self.assertEqual(self.block_plaintext(f, index), bytes(8))
            f.seek(8 + 8 * blocks)
            self.assertEqual(len(f.read()), 5, 'a trailer of 5 bytes')

        # Back through a pipe, so that the plaintext needs no disk.
        proc = subprocess.Popen(['quillane', '-d', '-k' + KEY.decode(), 'big', '/dev/stdout'],
                                executable=BIN, cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        zeros = bytes(CHUNK)
        total, clean = 0, True
        while True:
            chunk = proc.stdout.read(CHUNK)
            if not chunk:
                break
            clean = clean and chunk == zeros[:len(chunk)]
            total += len(chunk)
        err = proc.stderr.read().decode()
        proc.wait(600)
        self.assertEqual((proc.returncode, err), (0, banner() + 'Decrypting from big to '
                                                  '/dev/stdout\n' + done(N, 'decrypted')))
        self.assertEqual(total, N)
        self.assertTrue(clean, 'the plaintext is all zero bytes')


if __name__ == '__main__':
    main()
