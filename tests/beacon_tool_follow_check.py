#!/usr/bin/env python3
"""beacon_tool --follow against file mode on the same final bytes.

Run from CTest as `beacon_tool_follow_check.py CLASS` with the built programs
in BEACON_TOOL and MAKE_CAPTURE.

- Follow: a capture written piece by piece while beacon_tool follows it, with
  pauses right behind closing flags (where a frame's flag may be shared with
  the next frame) and at random places, gives byte for byte the records of
  the finished file read at once, with and without --repair, and with the
  states of the limits that telemetry --limits ends each record in.
- Replaced: a followed capture replaced by another pass (rotated to a new
  file, or truncated and written anew in the same file, shorter, as long or
  longer) gives the records of each pass read alone, one after the other,
  with --repair too: the new pass's repairs are judged by its own beacons.
- CheckFollow: check --follow tells each change of state within a second of
  the write that completed its beacon, raises the stale-data alarm while
  bytes without a beacon keep arriving and clears it with the next beacon,
  and gives the worst state since the start as its exit status at the stop.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["BEACON_TOOL"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]

FLAG = 0x7E
START = bytes([0x7E, 0xAA, 0x92])
# Longer than the follower's poll interval of 50 ms, so that it finds the
# end of the file at each pause.
PAUSE_S = 0.2


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def make_capture(directory, name, *options):
    path = os.path.join(directory, name)
    subprocess.run([MAKE_CAPTURE, "-o", path, *options], check=True, stderr=subprocess.DEVNULL)
    return read_file(path)


def frames_of(data):
    """Every run from a start pattern to its closing flag, flags included."""
    runs, at = [], data.find(START)
    while at >= 0:
        end = data.find(bytes([FLAG]), at + 1)
        if end < 0:
            break
        runs.append(data[at : end + 1])
        at = data.find(START, end + 1)
    return runs


def sharing_flags(frames):
    """The frames back to back, each closing flag the next one's opening flag."""
    return frames[0] + b"".join(f[1:] for f in frames[1:])


def cuts_behind_flags(data, rng, most):
    """Offsets right behind a flag and one byte further, where the bytes that
    tell whether the flag opens the next frame have not all arrived."""
    cuts = set()
    for k, byte in enumerate(data[:-2]):
        if byte == FLAG:
            cuts.add(k + 1)
            cuts.add(k + 2)
    return sorted(rng.sample(sorted(cuts), min(most, len(cuts))))


def run_file_mode(directory, capture, args):
    return subprocess.run(
        [TOOL, *args, capture], cwd=directory, capture_output=True, check=True
    ).stdout


def run_following(directory, data, cuts, runs):
    """Writes data to a new capture in pieces ending at cuts, pausing after
    each, while one beacon_tool per argument list of runs follows it; stops
    them once the last byte is written and returns what each wrote."""
    capture = os.path.join(directory, "followed.bin")
    ends = [c for c in cuts if 0 < c < len(data)] + [len(data)]
    outs, followers = [], []
    with open(capture, "wb") as cap:
        for k, args in enumerate(runs):
            out_path = os.path.join(directory, "followed%d.out" % k)
            with open(out_path, "wb") as out:
                followers.append(subprocess.Popen(
                    [TOOL, *args, "--follow", capture], cwd=directory, stdout=out,
                    stderr=subprocess.PIPE))
            outs.append(out_path)
        at = 0
        for end in ends:
            cap.write(data[at:end])
            cap.flush()
            at = end
            time.sleep(PAUSE_S)
    for follower in followers:
        follower.send_signal(signal.SIGINT)
    for follower in followers:
        _, err = follower.communicate(timeout=30)
        if follower.returncode != 0:
            raise AssertionError("follower exited %d: %r" % (follower.returncode, err))
    return [read_file(path) for path in outs]


class Follow(unittest.TestCase):
    def test_follow_with_pauses_behind_flags_equal_to_file_mode_with_and_without_repair(self):
        rng = random.Random(20)
        with tempfile.TemporaryDirectory() as directory:
            # Frames whose check fails for two flipped bits each lend their
            # closing flag to the next frame; a noisy pass hides flags and
            # damages start patterns.
            damaged = make_capture(directory, "damaged.bin", "--frames", "24", "--seed", "7",
                                   "--payload-length", "30", "--flips", "2")
            noisy = make_capture(directory, "noisy.bin", "--size", "6K", "--seed", "3",
                                 "--ber", "0.002")
            # A mission whose battery crosses its limits and whose every frame
            # has a flipped bit: repaired beacons are judged as they arrive.
            mission = make_capture(directory, "mission.bin", "--start", "2025-12-15T06:00:00Z",
                                   "--days", "3", "--passes-per-day", "3", "--pass", "12",
                                   "--drain", "0.1", "--flips", "1")
            with open(os.path.join(directory, "l.toml"), "w") as f:
                f.write("[limits.eps_v_bat_v]\nyellow_low = 7.3\nred_low = 7.2\n"
                        "[limits.cdh_boots]\nrise = \"yellow\"\n")
            limits = ["telemetry", "--limits", "l.toml", "--repair"]
            cases = [
                ("frames sharing flags", sharing_flags(frames_of(damaged)),
                 [["frames"], ["frames", "--repair"]]),
                ("a noisy pass", noisy,
                 [["frames"], ["frames", "--repair"], ["telemetry", "--format", "csv",
                                                      "--repair"]]),
                ("a mission crossing its limits", mission,
                 [limits, limits + ["--format", "csv"]]),
            ]
            for name, data, runs in cases:
                capture = os.path.join(directory, "whole.bin")
                with open(capture, "wb") as f:
                    f.write(data)
                cuts = sorted(set(cuts_behind_flags(data, rng, 20)
                                  + rng.sample(range(1, len(data)), 4)))
                followed = run_following(directory, data, cuts, runs)
                for args, output in zip(runs, followed):
                    with self.subTest(capture=name, args=args):
                        whole = run_file_mode(directory, capture, args)
                        self.assertGreater(whole.count(b"\n"), 3)
                        self.assertEqual(output.decode(), whole.decode())
                        if "--limits" in args:
                            self.assertIn(b"eps_v_bat_v", whole)


class Replaced(unittest.TestCase):
    # Long enough for the follower to find the old pass at its end, and for a
    # rotated capture to be quiet (3 s) and its new file read.
    SETTLE_S = 1.0
    ROTATION_S = 4.0

    def test_a_replaced_capture_gives_the_records_of_each_pass_read_alone(self):
        with tempfile.TemporaryDirectory() as directory:
            old = make_capture(directory, "old.bin", "--seed", "1")
            # Every frame has one flipped bit: alone, its first beacon has
            # no earlier beacon to be checked against and is not repaired.
            new = make_capture(directory, "new.bin", "--seed", "2", "--flips", "1", "-n", "3")
            self.assertLess(len(new), len(old))
            cases = [
                ("rotated", new, "replaced by a new file"),
                ("written anew, shorter", new, "truncated or written anew"),
                ("written anew, as long", new + bytes(len(old) - len(new)), "truncated or written anew"),
                ("written anew, longer", new + bytes(len(old)), "truncated or written anew"),
            ]
            for name, data, note in cases:
                with self.subTest(case=name):
                    live = os.path.join(directory, "live.bin")
                    with open(live, "wb") as f:
                        f.write(old)
                    followers = [subprocess.Popen(
                        [TOOL, "frames", *repair, "--follow", live], cwd=directory,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        for repair in ([], ["--repair"])]
                    time.sleep(self.SETTLE_S)
                    if name == "rotated":
                        os.rename(live, os.path.join(directory, "rotated.bin"))
                    with open(live, "wb") as f:  # truncated and written, as cp does
                        f.write(data)
                    time.sleep(self.ROTATION_S if name == "rotated" else self.SETTLE_S)
                    written = os.path.join(directory, "written.bin")
                    with open(written, "wb") as f:
                        f.write(data)
                    for follower, args in zip(followers, (["frames"], ["frames", "--repair"])):
                        follower.send_signal(signal.SIGTERM)
                        out, err = follower.communicate(timeout=30)
                        self.assertEqual(follower.returncode, 0, err)
                        self.assertIn(note, err.decode())
                        alone = [run_file_mode(directory, os.path.join(directory, c), args)
                                 for c in ("old.bin", "written.bin")]
                        self.assertEqual(out.decode(), b"".join(alone).decode(), args)
                        if "--repair" in args:
                            self.assertIn(b"no_earlier_beacon", alone[1])

class CheckFollow(unittest.TestCase):
    def test_changes_and_the_stale_alarm_come_as_the_capture_grows(self):
        with tempfile.TemporaryDirectory() as d:
            data = make_capture(d, "mission.bin", "--start", "2025-12-15T06:00:00Z", "--days",
                                "3", "--passes-per-day", "3", "--pass", "12", "--drain", "0.1")
            with open(os.path.join(d, "l.toml"), "w") as f:
                f.write("[limits.eps_v_bat_v]\nyellow_low = 7.3\n[stale]\nafter_s = 1\n")
            frames = frames_of(data)
            growing = os.path.join(d, "grow.bin")
            open(growing, "wb").close()
            with open(os.path.join(d, "out.txt"), "wb") as out:
                proc = subprocess.Popen([TOOL, "check", "--follow", "--limits", "l.toml",
                                         "--format", "jsonl", "grow.bin"], cwd=d, stdout=out,
                                        stderr=subprocess.PIPE)
            seen = lambda: read_file(os.path.join(d, "out.txt")).decode().splitlines()
            def wait_for(count):
                deadline = time.monotonic() + 1.0
                while len(seen()) < count and time.monotonic() < deadline:
                    time.sleep(0.02)
                return seen()
            with open(growing, "ab") as f:
                # Every beacon up to the one that turns the battery yellow.
                f.write(b"".join(frames[:80]))
                f.flush()
                lines = wait_for(1)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn('"field":"eps_v_bat_v","value":7.2', lines[0])
                # Noise without a beacon for longer than after_s.
                for _ in range(8):
                    f.write(bytes(range(0x20, 0x60)))
                    f.flush()
                    time.sleep(0.2)
                lines = wait_for(2)
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[1], r'^\{"time":"[-0-9T:]+Z","callsign":null,'
                                 r'"field":"stale","value":1,"unit":"s","from":"green",'
                                 r'"to":"red","limit":"after_s","threshold":1,"verdict":null\}$')
                f.write(b"".join(frames[80:]))
                f.flush()
                lines = wait_for(3)
                self.assertEqual(len(lines), 3, lines)
                self.assertRegex(lines[2], r'"field":"stale","value":\d+,"unit":"s",'
                                 r'"from":"red","to":"green"')
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 2, err)
            self.assertIn(b"108 beacons judged, 0 copies of them left out, worst state red "
                          b"(stale data)", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
