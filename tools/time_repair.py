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
the random captures are the search's hardest case.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile


def cpu_seconds(args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(args, stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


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
            plain, repair = [], []
            for _ in range(opt.runs):
                plain.append(cpu_seconds([tool, "frames", capture]))
                repair.append(cpu_seconds([tool, "frames", "--repair", capture]))
            what = "%d frames" % opt.frames if kind is random_frames else \
                "%.0f MB" % (os.path.getsize(capture) / 1e6)
            print("%-8s %s: frames %.3f s, frames --repair %.3f s (least of %d), "
                  "ratio %.2f" % (name, what, min(plain), min(repair), opt.runs,
                                  min(repair) / min(plain)))


if __name__ == "__main__":
    sys.exit(main())
