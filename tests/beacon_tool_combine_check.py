#!/usr/bin/env python3
"""beacon_tool frames --combine and telemetry --combine on one pass as
several stations received it (make_capture --station, with its truth).

Run from CTest as `beacon_tool_combine_check.py CLASS` with the built programs
in BEACON_TOOL and MAKE_CAPTURE, and TZ=UTC.

- Pass: three stations at a bit error rate of 2e-3, where most beacons are
  damaged at every station: each frame once, at its first copy; combined
  frames are frames that were sent; the order of the captures given changes
  neither the frames nor their verdicts; telemetry and CSV carry the copies.
- Refusals: what --combine cannot take, and an output that is a capture.
"""

import csv
import io
import itertools
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.environ["BEACON_TOOL"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]
WORK = tempfile.mkdtemp(prefix="combine_check_")


def run_tool(args, expect=0):
    done = subprocess.run([TOOL] + args, capture_output=True, cwd=WORK, check=False)
    if done.returncode != expect:
        raise AssertionError("%s: exit %d, expected %d: %s" %
                             (args, done.returncode, expect, done.stderr.decode()))
    return done.stdout.decode("ascii")


def jsonl(args):
    return [json.loads(line) for line in run_tool(args).splitlines()]


def make_pass(seed, station_seed, bers, beacons=40):
    """The captures of one pass, one per error rate (noise seeds from
    station_seed on), and the payloads sent by offset."""
    names = ["s%d_%d.bin" % (seed, k) for k in range(len(bers))]
    stations = sum((["--station", "%s:%d:%g" % (n, station_seed + k, p)]
                    for k, (n, p) in enumerate(zip(names, bers))), [])
    truth = os.path.join(WORK, "truth%d.jsonl" % seed)
    subprocess.run([MAKE_CAPTURE, "--pass", str(beacons), "--seed", str(seed), "--truth", truth] +
                   stations, capture_output=True, cwd=WORK, check=True)
    with open(truth, encoding="ascii") as f:
        sent = {t["offset"]: t["payload_hex"] for t in map(json.loads, f)}
    return names, sent


class Pass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A group of three copies there combines in one pair only, not the
        # first copy's: which one depends on the order of the captures.
        cls.captures, cls.sent = make_pass(1, 8, [2e-3, 2e-3, 2e-3], beacons=120)
        cls.records = jsonl(["frames", "--combine"] + cls.captures)

    def test_combined_frames_are_frames_sent_each_once_at_its_first_copy(self):
        verdicts = [r["verdict"] for r in self.records]
        self.assertGreater(verdicts.count("combined"), 100)
        copies = [(c, o) for r in self.records
                  for c, o in zip(r["copy_captures"], r["copy_offsets"])]
        self.assertEqual(len(copies), len(set(copies)))
        for r in self.records:
            self.assertEqual(r["offset"], r["copy_offsets"][0], r)
            self.assertEqual(r["copy_captures"], sorted(r["copy_captures"]), r)
            if r["verdict"] in ("ok", "combined", "repaired"):
                self.assertEqual(self.sent.get(r["offset"]), r["payload_hex"], r)
            if r["verdict"] == "combined":
                self.assertGreater(len(r["copy_captures"]), 1, r)
                self.assertEqual(r["repaired_bits"], [], r)

    def test_order_of_captures_changes_no_frame(self):
        # A frame that failed at every station shows its first copy, as
        # damaged as that station received it: only its copies count.
        def frames(order):
            return sorted((r["verdict"], r["payload_hex"] if r["verdict"] != "crc_mismatch" else "",
                           len(r["copy_captures"]))
                          for r in jsonl(["frames", "--combine"] + list(order)))

        first = frames(self.captures)
        for order in list(itertools.permutations(self.captures))[1:]:
            self.assertEqual(frames(order), first, order)
        two = self.captures[:2]
        self.assertEqual(frames(two), frames(two[::-1]))

    def test_telemetry_and_csv_carry_the_copies(self):
        beacons = jsonl(["telemetry", "--combine"] + self.captures)
        frames = {(r["copy_captures"][0], r["offset"]): r for r in self.records}
        # Every frame that passed is a beacon, once; a failed one may be cut short.
        keys = {(b["copy_captures"][0], b["offset"]) for b in beacons}
        passed = {k for k, r in frames.items() if r["verdict"] != "crc_mismatch"}
        self.assertEqual(len(keys), len(beacons))
        self.assertLessEqual(passed, keys)
        self.assertGreater(len(passed), 100)
        for b in beacons:
            f = frames[(b["copy_captures"][0], b["offset"])]
            self.assertEqual((b["verdict"], b["copy_captures"], b["copy_offsets"]),
                             (f["verdict"], f["copy_captures"], f["copy_offsets"]))
        rows = list(csv.DictReader(io.StringIO(
            run_tool(["frames", "--combine", "--format", "csv"] + self.captures), newline="")))
        self.assertEqual([(r["verdict"], r["copy_captures"], r["copy_offsets"]) for r in rows],
                         [(r["verdict"], " ".join(map(str, r["copy_captures"])),
                           " ".join(map(str, r["copy_offsets"]))) for r in self.records])


class Refusals(unittest.TestCase):
    def test_what_combine_cannot_take(self):
        captures, _ = make_pass(42, 420, [1e-3, 1e-3])
        a, b = captures
        for args, expect in [
            (["kiss", "--combine", a, b], 2),
            (["frames", "--combine", a], 2),
            (["frames", "--combine", "--follow", a, b], 2),
            (["telemetry", "--combine", "--format", "influx", a, b], 2),
            (["frames", "--combine", a, "missing.bin"], 1),
            (["frames", "--combine", a, b, "-o", b], 2),
        ]:
            before = open(os.path.join(WORK, b), "rb").read()
            self.assertEqual(run_tool(args, expect), "", args)
            self.assertEqual(open(os.path.join(WORK, b), "rb").read(), before, args)
        # A capture before --combine is the first one given.
        self.assertEqual(run_tool(["frames", a, "--combine", b]),
                         run_tool(["frames", "--combine", a, b]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
