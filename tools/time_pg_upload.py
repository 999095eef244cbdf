#!/usr/bin/env python3
"""Times uploading a pass to a PostgreSQL server against archiving it into SQLite.

    tools/time_pg_upload.py [BUILD_DIR...] [--frames N] [--runs N] [--fsync] [--check]

Defaults: BUILD_DIR build, a pass of 2,000 beacons (make_capture --pass), 7
runs. Needs the built make_capture and beacon_tool, and Debian's postgresql
(PostgreSQL 15): a throwaway cluster is started on a free port of 127.0.0.1
from a temporary folder (tests/support/test_servers.py) and removed at the
end. The cluster runs without fsync unless --fsync asks for it (the
server's default, and what the SQLite archive does: it syncs each commit).

Several builds (a build before a change and one after) take turns within
each run, on the same cluster and capture, so that a machine whose speed
drifts slows them alike; each build's figures are its own.

Each run archives the pass into a new SQLite file, uploads it into a new
database of the cluster, and uploads it again (the same bytes: archived
already); then, as a station's upload usually finds the archive made,
archives it into a SQLite file and uploads it into a database that each hold
another pass already (made untimed before). Reported: the median wall-clock time of each, whole processes from
start to exit, the server's work included (it runs on the same machine,
which a client's CPU time alone would leave out), with the client's CPU time
beside it, and the ratios to SQLite's archiving. Goals: an upload within 2x
of archiving into SQLite, a re-upload within 0.5x. With --check the exit
status is 1 when a goal is missed.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import test_servers  # noqa: E402

UPLOAD_GOAL = 2.0
REUPLOAD_GOAL = 0.5
# What is timed: its name, its label, the SQLite time it is held to and its goal.
LINES = (("sqlite", "archive into a new SQLite file", None, None),
         ("upload", "upload into a new database", "sqlite", UPLOAD_GOAL),
         ("reupload", "upload again", "sqlite", REUPLOAD_GOAL),
         ("sqlite_held", "archive into a file holding a pass", None, None),
         ("upload_held", "upload into a database holding one", "sqlite_held", UPLOAD_GOAL))


def timed(args, cwd):
    """Wall-clock seconds and the child's CPU seconds of one whole run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return wall, cpu


def psql(uri, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", uri, "-c", sql], check=True,
                   capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", default=["build"])
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--fsync", action="store_true",
                        help="the cluster syncs its commits (the server's default)")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    tools = [os.path.abspath(os.path.join(b, "beacon_tool")) for b in args.builds]
    make_capture = os.path.abspath(os.path.join(args.builds[0], "make_capture"))
    work = tempfile.mkdtemp(prefix="beacon-time-pg-")
    state_dir = os.path.join(work, "servers")
    state = test_servers.start_postgresql(state_dir, fsync=args.fsync)
    if "skip" in state:
        print(state["skip"])
        return 77
    try:
        capture = os.path.join(work, "pass.bin")
        earlier = os.path.join(work, "earlier.bin")
        subprocess.run([make_capture, "-o", capture, "--pass", str(args.frames)], check=True,
                       capture_output=True)
        subprocess.run([make_capture, "-o", earlier, "--pass", str(args.frames), "--start",
                        "2025-11-01T06:00:00Z", "--passes-per-day", "1"], check=True,
                       capture_output=True)
        size = os.path.getsize(capture)
        times = [{k: [] for k, _, _, _ in LINES} for _ in tools]
        for i in range(args.runs):
            for b, tool in enumerate(tools):
                time_one_run(tool, "%d_%d" % (i, b), capture, earlier, work, state["uri"],
                             times[b])
    finally:
        test_servers.stop_postgresql(state)
        subprocess.run(["rm", "-rf", state["folder"], work])
    print("a pass of %d beacons (%d bytes), median of %d runs, wall-clock (client CPU),"
          " the cluster %s fsync" % (args.frames, size, args.runs,
                                     "with" if args.fsync else "without"))
    missed = False
    for build, build_times in zip(args.builds, times):
        if len(args.builds) > 1:
            print(build)
        missed = report(build_times) or missed
    return 1 if args.check and missed else 0


def time_one_run(tool, name, capture, earlier, work, uri, times):
    """Archives the capture into a new SQLite file, uploads it into a new
    database and uploads it again; then archives and uploads it where the
    earlier capture is stored already. Each time is added to times."""
    server = uri.rsplit("/", 1)[0]

    def archive(db, path):
        return [tool, "archive", "--db", db, "--station", "S", path]

    times["sqlite"].append(timed(archive(os.path.join(work, "new%s.sqlite" % name), capture),
                                 work))
    psql(uri, "CREATE DATABASE new%s" % name)
    upload = archive("%s/new%s" % (server, name), capture)
    times["upload"].append(timed(upload, work))
    times["reupload"].append(timed(upload, work))
    held = os.path.join(work, "held%s.sqlite" % name)
    timed(archive(held, earlier), work)
    times["sqlite_held"].append(timed(archive(held, capture), work))
    psql(uri, "CREATE DATABASE held%s" % name)
    timed(archive("%s/held%s" % (server, name), earlier), work)
    times["upload_held"].append(timed(archive("%s/held%s" % (server, name), capture), work))


def report(times):
    """Prints the medians of one build's times; true when a goal is missed."""
    median = {k: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v))
              for k, v in times.items()}
    missed = False
    for name, label, base, goal in LINES:
        wall, cpu = median[name]
        ratio = ""
        if goal is not None:
            ratio = "  %.2fx SQLite (goal <= %.1fx)" % (wall / median[base][0], goal)
            missed = missed or wall > goal * median[base][0]
        print("  %-34s %7.3f s (%.3f s)%s" % (label, wall, cpu, ratio))
    return missed


if __name__ == "__main__":
    sys.exit(main())
