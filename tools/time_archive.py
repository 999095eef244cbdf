#!/usr/bin/env python3
"""Times beacon_tool archive against beacon_tool telemetry -o on one mixed
capture, and the archive's read-back of one day, measures the floor of the
archive's storage, and reports the archive's size per beacon.

usage: tools/time_archive.py BUILD_DIR [SIZE [SEED]]   (SIZE as make_capture takes it, default 100M;
                                                      SEED default 22)

Each step runs in a scratch folder and is timed three times (the archive
afresh each time); the best wall time and its CPU time (user + system) are
printed, with the ratios the archive's goals are stated in. The floor is
what SQLite itself costs to store the same rows: INSERT ... SELECT of every
table of the finished archive into an empty file of the same schema and
settings, in one transaction in WAL mode, checkpoint at close included (best
of three, CPU time of this process); once as the plain statement, which
SQLite runs as a transfer that fills each index in key order, and once row
by row in the archive's order (ORDER BY rowid), as a run inserts them.
"""

import argparse
import os
import resource
import shutil
import sqlite3
import subprocess
import tempfile
import time

# The settings the archive's writer opens a new archive with.
WRITER_SETTINGS = [
    "PRAGMA page_size = 65536", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
    "PRAGMA foreign_keys = OFF", "PRAGMA cache_size = -32768",
]
TABLES = ("captures", "frames", "receptions", "beacons")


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


def copy_cost(finished, work, order=""):
    """CPU seconds of one copy of the finished archive's rows into an empty
    archive of the same schema, in one WAL transaction. Without order, SQLite
    copies each table's rows and index entries as they stand (its transfer
    optimisation: every index is filled in key order); with "ORDER BY rowid"
    it inserts row by row in the order the archive stored them, each index
    entry looked up and placed as an archive run places it."""
    empty = os.path.join(work, "floor.sqlite")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(empty + suffix):
            os.remove(empty + suffix)
    with sqlite3.connect(finished) as src:
        schema = [sql for (sql,) in src.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")]
        marks = [src.execute("PRAGMA %s" % p).fetchone()[0] for p in ("application_id", "user_version")]
    con = sqlite3.connect(empty, isolation_level=None)
    for pragma in WRITER_SETTINGS:
        con.execute(pragma)
    for sql in schema:
        con.execute(sql)
    con.execute("PRAGMA application_id = %d" % marks[0])
    con.execute("PRAGMA user_version = %d" % marks[1])
    con.execute("ATTACH DATABASE ? AS src", (finished,))
    start = time.process_time()
    con.execute("BEGIN IMMEDIATE")
    for table in TABLES:
        con.execute("INSERT INTO main.%s SELECT * FROM src.%s %s" % (table, table, order))
    con.execute("COMMIT")
    con.execute("DETACH DATABASE src")
    con.close()
    return time.process_time() - start


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", metavar="BUILD_DIR",
                        help="the build holding beacon_tool and make_capture")
    parser.add_argument("size", metavar="SIZE", nargs="?", default="100M",
                        help="of the capture, as make_capture --size takes it (default 100M)")
    parser.add_argument("seed", metavar="SEED", nargs="?", default="22",
                        help="of the capture, as make_capture --seed takes it (default 22)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    size = args.size
    tool = os.path.join(build, "beacon_tool")
    work = tempfile.mkdtemp()
    try:
        capture = os.path.join(work, "capture.bin")
        subprocess.run([os.path.join(build, "make_capture"), "--size", size, "--seed", args.seed, "-o", capture],
                       check=True, capture_output=True)
        db = os.path.join(work, "archive.sqlite")

        def fresh():
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)

        telemetry = timed([tool, "telemetry", "-o", "t.jsonl", capture], work)
        first = timed([tool, "archive", "--db", db, "--station", "S", capture], work, fresh)
        again = timed([tool, "archive", "--db", db, "--station", "S", capture], work)
        floor = min(copy_cost(db, work) for _ in range(3))
        by_row = min(copy_cost(db, work, "ORDER BY rowid") for _ in range(3))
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
        print("floor (INSERT ... SELECT):               %6.2f s CPU; telemetry -o + floor: %.2fx CPU of telemetry"
              % (floor, (telemetry[1] + floor) / telemetry[1]))
        print("floor row by row (... ORDER BY rowid):   %6.2f s CPU; telemetry -o + floor: %.2fx CPU of telemetry"
              % (by_row, (telemetry[1] + by_row) / telemetry[1]))
        print("telemetry --db, %s: %d beacons, %.1f ms wall" % (day, in_day, read_day[0] * 1000))
        print("archive size: %d bytes, %.0f bytes per beacon, %.0f bytes per reception"
              % (size_bytes, size_bytes / beacons, size_bytes / receptions))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
