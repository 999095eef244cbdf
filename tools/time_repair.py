#!/usr/bin/env python3
"""Whole-program cost of beacon_tool --repair.

    tools/time_repair.py [BUILD_DIR] [--frames N] [--runs R]

Defaults: BUILD_DIR build, N 100000, R 9. make_capture --frames writes two
captures of N frames of 20 to 296 random payload bytes, one where every frame
carries one flipped bit and one without errors; beacon_tool frames reads each
without and with --repair, alternately, R times, standard output to
/dev/null. Prints the least CPU time (user + system) of each and the ratios.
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
        for name, damage in (("one_flip", ["--flips", "1"]), ("clean", [])):
            capture = os.path.join(work, name + ".bin")
            subprocess.run([os.path.join(build, "make_capture"), "--frames", str(opt.frames),
                            "--seed", "5", "-o", capture] + damage, check=True,
                           capture_output=True)
            plain, repair = [], []
            for _ in range(opt.runs):
                plain.append(cpu_seconds([tool, "frames", capture]))
                repair.append(cpu_seconds([tool, "frames", "--repair", capture]))
            print("%-8s %d frames: frames %.3f s, frames --repair %.3f s (least of %d), "
                  "ratio %.2f" % (name, opt.frames, min(plain), min(repair), opt.runs,
                                  min(repair) / min(plain)))


if __name__ == "__main__":
    sys.exit(main())
