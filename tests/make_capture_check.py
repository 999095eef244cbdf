#!/usr/bin/env python3
"""make_capture --station: the same pass as several stations receive it.

Run from CTest with the built make_capture in MAKE_CAPTURE. A station
without noise receives the capture that -o writes; stations with noise
receive the same bytes with bits of their own flipped, and the truth is the
one record of what was sent.
"""

import os
import subprocess
import sys
import tempfile
import unittest

MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]


def make(work, *args):
    subprocess.run([MAKE_CAPTURE, "--pass", "20", "--seed", "3"] + list(args), cwd=work,
                   check=True, capture_output=True, timeout=60)


def read(work, name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()


def bits_apart(a, b):
    return sum(bin(x ^ y).count("1") for x, y in zip(a, b))


class Stations(unittest.TestCase):
    def test_each_station_receives_the_same_pass_with_its_own_noise(self):
        with tempfile.TemporaryDirectory() as work:
            make(work, "-o", "plain.bin", "--truth", "plain.jsonl")
            make(work, "--truth", "stations.jsonl", "--station", "quiet.bin:5:0",
                 "--station", "a.bin:6:0.002", "--station", "b.bin:7:0.002")
            plain, quiet, a, b = (read(work, n) for n in ("plain.bin", "quiet.bin", "a.bin",
                                                          "b.bin"))
            self.assertEqual(quiet, plain)
            self.assertEqual(read(work, "stations.jsonl"), read(work, "plain.jsonl"))
            self.assertEqual((len(a), len(b)), (len(plain), len(plain)))
            for received in (a, b):
                self.assertTrue(0 < bits_apart(received, plain) < 0.004 * 8 * len(plain))
            self.assertGreater(bits_apart(a, b), 0)
            self.assertFalse(os.path.exists(os.path.join(work, "raw_beacon_data.bin")))

    def test_stations_go_without_the_options_that_damage_the_pass_as_built(self):
        with tempfile.TemporaryDirectory() as work:
            for extra in (["--flips", "1"], ["--ber", "0.001"]):
                done = subprocess.run([MAKE_CAPTURE, "--pass", "5", "--station", "a.bin:1:0"] +
                                      extra, cwd=work, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 2, extra)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
