#!/usr/bin/env python3
"""Whole-program cost of beacon_tool --repair.

    tools/time_repair.py [BUILD_DIR] [--frames N] [--runs R]

Defaults: BUILD_DIR build, N 100000, R 9. make_capture --frames writes two
captures of N frames of 20 to 296 random payload bytes, one where every frame
carries one flipped bit and one without errors, and make_capture --size a
pass of about as many bytes (beacons, command frames and the rest of a pass)
where every frame carries one flipped bit; beacon_tool frames reads each
without and with --repair, alternately, R times, standard output to
/dev/null. Prints the least CPU time (user + system) of each and the ratios.
Random payload bytes hold far more runs of five ones than telemetry does, so
the random captures are the hardest case of what a sender stuffs.

Then five hostile captures of about as many bytes, which no encoder writes:
long_ones, frames of 300 bytes 0xFF behind the start pattern (runs of ones
that no flip can bring back to a stuffed wire); run_mix, the same with bytes
of runs of six to fourteen ones, two of the five kinds one bit away from a
flag (cuts at a hidden closing flag to judge); all_fives, frames whose body
is 296 payload bytes 0xFF, stuffed, with a wrong check sequence (every wire
bit a candidate flip); fives_11, the same with one stuffed zero made a one, a
run of eleven; noise, start patterns behind which random bytes without a flag
run to a closing flag.
"""

import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)

# Bytes of runs of six to fourteen ones, two of them one bit from a flag.
RUN_BYTES = (0x7F, 0x3F, 0xFE, 0xFC, 0xBF)
# The header that every frame of the link carries, callsigns shifted left.
HEADER = bytes([0xAA, 0x92, 0x40, 0x40, 0x40, 0x40, 0x60, 0xA2,
                0x72, 0xB4, 0xB0, 0xAE, 0x40, 0x61, 0x03, 0xF0])


def cpu_seconds(args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(args, stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def import_flagged(build):
    """The Python checks' frame stuffing; the checks read the programs' paths
    from the environment when imported."""
    for name, path in (("BEACON_TOOL", "beacon_tool"), ("BEACON_DECODER", "beacon_decoder"),
                       ("MAKE_CAPTURE", "make_capture")):
        os.environ.setdefault(name, os.path.join(build, path))
    os.environ.setdefault("EXAMPLE_CAPTURE",
                          os.path.join(SOURCE, "examples", "raw_beacon_data.bin"))
    sys.path.insert(0, os.path.join(SOURCE, "tests"))
    from beacon_tool_check import flagged
    return flagged


def hostile_frames(rng, flagged):
    """Frame makers of the hostile captures, by name."""
    fives = flagged(HEADER + b"\xff" * 296 + bytes([1, 2, 3, 4]))
    bits = [(byte >> k) & 1 for byte in fives for k in range(8)]
    stuffed_zeros = [i for i in range(200, len(bits) - 40) if bits[i] == 0]

    def fives_11():
        frame = bytearray(fives)
        zero = rng.choice(stuffed_zeros)
        frame[zero // 8] |= 1 << (zero % 8)
        return bytes(frame)

    def noise():
        body = rng.randbytes(rng.randint(30, 380)).replace(b"\x7e", b"\x7f")
        return bytes([0x7E, 0xAA, 0x92]) + body + b"\x7e"

    def run_mix():
        body = bytes(rng.choice(RUN_BYTES) for _ in range(300))
        return bytes([0x7E, 0xAA, 0x92]) + body + b"\x7e"

    return (("long_ones", lambda: bytes([0x7E, 0xAA, 0x92]) + b"\xff" * 300 + b"\x7e"),
            ("run_mix", run_mix),
            ("all_fives", lambda: fives),
            ("fives_11", fives_11),
            ("noise", noise))


def write_hostile(path, make, size):
    with open(path, "wb") as out:
        written = 0
        while written < size:
            frame = make()
            out.write(frame)
            written += len(frame)


def report(name, what, tool, capture, runs):
    plain, repair = [], []
    for _ in range(runs):
        plain.append(cpu_seconds([tool, "frames", capture]))
        repair.append(cpu_seconds([tool, "frames", "--repair", capture]))
    print("%-9s %s: frames %.3f s, frames --repair %.3f s (least of %d), "
          "ratio %.2f" % (name, what, min(plain), min(repair), runs,
                          min(repair) / min(plain)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--frames", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=9)
    opt = parser.parse_args()
    build = os.path.abspath(opt.build)
    tool = os.path.join(build, "beacon_tool")
    with tempfile.TemporaryDirectory() as work:
        random_frames = ["--frames", str(opt.frames)]
        pass_bytes = ["--size", str(180 * opt.frames)]
        for name, kind, damage in (("one_flip", random_frames, ["--flips", "1"]),
                                   ("clean", random_frames, []),
                                   ("pass", pass_bytes, ["--flips", "1"])):
            capture = os.path.join(work, name + ".bin")
            subprocess.run([os.path.join(build, "make_capture"), "--seed", "5", "-o", capture] +
                           kind + damage, check=True, capture_output=True)
            what = "%d frames" % opt.frames if kind is random_frames else \
                "%.0f MB" % (os.path.getsize(capture) / 1e6)
            report(name, what, tool, capture, opt.runs)
        rng = random.Random(5)
        for name, make in hostile_frames(rng, import_flagged(build)):
            capture = os.path.join(work, name + ".bin")
            write_hostile(capture, make, 180 * opt.frames)
            report(name, "%.0f MB" % (os.path.getsize(capture) / 1e6), tool, capture, opt.runs)


if __name__ == "__main__":
    sys.exit(main())
