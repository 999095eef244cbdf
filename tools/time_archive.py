#!/usr/bin/env python3
"""Times beacon_tool archive against beacon_tool telemetry -o on one mixed
capture, and the archive's read-back of one day, and reports the archive's
size per beacon.

usage: tools/time_archive.py BUILD_DIR [SIZE]   (SIZE as make_capture takes it, default 100M)

Each step runs in a scratch folder and is timed three times (the archive
afresh each time); the best wall time and its CPU time (user + system) are
printed, with the ratios the archive's goals are stated in.
"""

import argparse
import os
import resource
import shutil
import sqlite3
import subprocess
import tempfile
import time


def timed(args, cwd, before=None):
    """Best of three: (wall seconds, CPU seconds) of the run with the least wall time."""
    best = None
    for _ in range(3):
        if before:
            before()
        start_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        end_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (end_cpu.ru_utime - start_cpu.ru_utime) + (end_cpu.ru_stime - start_cpu.ru_stime)
        if best is None or wall < best[0]:
            best = (wall, cpu)
    return best


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", metavar="BUILD_DIR",
                        help="the build holding beacon_tool and make_capture")
    parser.add_argument("size", metavar="SIZE", nargs="?", default="100M",
                        help="of the capture, as make_capture --size takes it (default 100M)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    size = args.size
    tool = os.path.join(build, "beacon_tool")
    work = tempfile.mkdtemp()
    try:
        capture = os.path.join(work, "capture.bin")
        subprocess.run([os.path.join(build, "make_capture"), "--size", size, "-o", capture],
                       check=True, capture_output=True)
        db = os.path.join(work, "archive.sqlite")

        def fresh():
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)

        telemetry = timed([tool, "telemetry", "-o", "t.jsonl", capture], work)
        first = timed([tool, "archive", "--db", db, "--station", "S", capture], work, fresh)
        again = timed([tool, "archive", "--db", db, "--station", "S", capture], work)
        with sqlite3.connect(db) as con:
            beacons = con.execute("SELECT COUNT(*) FROM beacons").fetchone()[0]
            frames = con.execute("SELECT COUNT(*) FROM frames").fetchone()[0]
            receptions = con.execute("SELECT COUNT(*) FROM receptions").fetchone()[0]
            lo, hi = con.execute("SELECT MIN(cdh_current_time_s), MAX(cdh_current_time_s) FROM beacons "
                                 "WHERE cdh_current_time_s > 0").fetchone()
        mid = lo + (hi - lo) // 2
        day = time.strftime("%Y-%m-%d", time.gmtime(mid))
        nextday = time.strftime("%Y-%m-%d", time.gmtime(mid + 86400))
        window = [tool, "telemetry", "--db", db, "--from", day, "--to", nextday]
        in_day = len(subprocess.run(window, capture_output=True, check=True).stdout.splitlines())
        read_day = timed(window, work)
        size_bytes = os.path.getsize(db)
        print("capture: %s bytes, %d receptions, %d distinct frames, %d beacons, %.1f years of CurrentTime"
              % (os.path.getsize(capture), receptions, frames, beacons, (hi - lo) / 86400 / 365.25))
        print("telemetry -o:          %6.2f s wall, %6.2f s CPU" % telemetry)
        print("archive (new):         %6.2f s wall, %6.2f s CPU  (%.2fx wall, %.2fx CPU of telemetry)"
              % (first + (first[0] / telemetry[0], first[1] / telemetry[1])))
        print("archive (again):       %6.2f s wall, %6.2f s CPU  (%.2fx wall, %.2fx CPU of telemetry)"
              % (again + (again[0] / telemetry[0], again[1] / telemetry[1])))
        print("telemetry --db, %s: %d beacons, %.1f ms wall" % (day, in_day, read_day[0] * 1000))
        print("archive size: %d bytes, %.0f bytes per beacon, %.0f bytes per reception"
              % (size_bytes, size_bytes / beacons, size_bytes / receptions))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
