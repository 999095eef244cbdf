#!/usr/bin/env python3
"""Measures what combining the copies of several stations gives back.

    tools/measure_combine.py [BUILD_DIR] [--passes N] [--archive] [--check] [--write-docs]
                             [--docs DIR]

Defaults: BUILD_DIR build, N 100 passes per row, DIR docs. Needs the built
make_capture and beacon_tool.

Each pass (make_capture --pass: 120 beacons, one every 5 s) is received by 2
or 3 stations, each through a noisy channel of its own at the row's bit error
rate (make_capture --station), with a record of what was sent. Every station's
capture is read with beacon_tool frames --repair, and all of them together
with beacon_tool frames --combine, which reports each frame once with the best verdict
its copies give (ok over combined over repaired). A beacon sent counts as
recovered when a record at its offset has verdict ok, repaired or combined
and carries the payload and callsign sent. Reported: the best single station,
the stations together without combining (every frame any station received
whole or repaired: what an archive of them keeps) and with it; false frames
are the records ok, repaired or combined with content that was never sent at
their offset, counted once per offset and content, whichever station gave
them.

With --check, the exit status is 1 when a row has more false frames with
combining than 1 in 1,000 beacons sent, or when combining recovers no more
than the stations together without it: the small run that CI makes.

With --archive, the same passes go through the archive instead: each
station's capture is archived with beacon_tool archive --repair into one
SQLite archive per pass, once with combining and once with --no-combine, and
the beacons are those of beacon_tool telemetry --db (their payloads read from
the archive's frames), counted against the truth by content (a beacon recovered when its callsign and payload were sent; false
when they were never sent). The CPU time of the archiving runs (user and
system, of all stations together) is summed over the row, with and without
combining. A hostile row follows: each station's capture of a pass with 3,000
frames of one length behind it (make_capture --frames, the same frames at
every station, each through its own noise at 1e-2), nearly all of them failed
receptions that the copy matching may take for copies. --check then also
fails a row whose combining costs more than twice the archiving without it
(the hostile row: three times).
The table goes between "<!-- combine-archive:begin -->" and
"<!-- combine-archive:end -->".

With --write-docs, the table replaces the part of DIR/repair.md between the
lines "<!-- combine:begin -->" and "<!-- combine:end -->".
"""

import argparse
import json
import os
import resource
import shutil
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure_repair import PASS_BEACONS, percent, records, replace_between, run  # noqa: E402

# Rows of the table: stations, bit error rate.
ROWS = [(2, 1e-3), (3, 1e-3), (2, 2e-3), (3, 2e-3)]
COMBINE = ("<!-- combine:begin -->", "<!-- combine:end -->")
COMBINE_ARCHIVE = ("<!-- combine-archive:begin -->", "<!-- combine-archive:end -->")
# The hostile row: frames of one length behind each pass, and their noise.
HOSTILE_FRAMES, HOSTILE_LENGTH, HOSTILE_BER = 3000, 200, 1e-2
HOSTILE_LABEL = "3, hostile"
# What combining may cost on the hostile row, as a factor of archiving
# without it: the matching takes at most COPY_SCAN candidates of each other
# station for each reception, and each capture of the group is read again.
HOSTILE_COST = 3
GOOD = ("ok", "repaired", "combined")


def content(r):
    return (r["payload_hex"], r["callsign"])


def combined_records(build, captures):
    out = run([os.path.join(build, "beacon_tool"), "frames", "--combine"] + captures)
    return [r for r in map(json.loads, out.decode("ascii").splitlines()) if r["verdict"] in GOOD]


def measure_pass(build, work, stations, ber, seed):
    """(sent, best station, together, with combining, false frames without and
    with combining) for one pass."""
    captures, sent = make_stations(build, work, stations, ber, seed)
    tool = os.path.join(build, "beacon_tool")
    per_station = [[r for r in records(tool, c, True) if r["verdict"] in GOOD] for c in captures]
    combined = combined_records(build, captures)

    def tally(found):
        right = {r["offset"] for r in found if sent.get(r["offset"]) == content(r)}
        wrong = {(r["offset"],) + content(r) for r in found if sent.get(r["offset"]) != content(r)}
        return len(right), len(wrong)

    best = max(tally(found)[0] for found in per_station)
    together, false_together = tally(sum(per_station, []))
    with_combining, false_combining = tally(combined)
    return len(sent), best, together, with_combining, false_together, false_combining


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def archive_pass(build, work, captures, sent, combine):
    """(recovered, false, false and combined, CPU seconds of archiving) for one
    pass archived station by station into an archive of its own."""
    tool = os.path.join(build, "beacon_tool")
    db = os.path.join(work, "pass.sqlite")
    for f in (db, db + "-wal", db + "-shm"):
        if os.path.exists(f):
            os.remove(f)
    before = children_cpu()
    for k, c in enumerate(captures):
        run([tool, "archive", "--repair", "--db", db, "--station", "st%d" % k] +
            ([] if combine else ["--no-combine"]) + [c])
    cpu = children_cpu() - before
    out = run([tool, "telemetry", "--db", db]).decode("ascii").splitlines()
    # telemetry carries the values, not the payload: the beacons' content is
    # read from the archive's frames, one for each record telemetry gives.
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as con:
        found = {(payload.hex(), callsign): verdict for callsign, payload, verdict in con.execute(
            "SELECT f.callsign, f.payload, f.verdict FROM frames f"
            " JOIN beacons b ON b.frame_id = f.id")}
    if len(found) != sum(json.loads(r)["verdict"] in GOOD for r in out):
        raise SystemExit("measure_combine: telemetry --db and the archive's beacons differ")
    false = [v for c, v in found.items() if c not in sent]
    return len(set(found) & sent), len(false), false.count("combined"), cpu


def make_stations(build, work, stations, ber, seed):
    """The stations' captures of one pass, and the contents sent by offset."""
    truth_path = os.path.join(work, "truth.jsonl")
    captures = [os.path.join(work, "station%d.bin" % s) for s in range(stations)]
    run([os.path.join(build, "make_capture"), "--pass", str(PASS_BEACONS), "--seed", str(seed),
         "--truth", truth_path] +
        sum((["--station", "%s:%d:%g" % (c, 7919 * seed + s, ber)]
             for s, c in enumerate(captures)), []))
    with open(truth_path) as f:
        sent = {t["offset"]: content(t) for t in map(json.loads, f)}
    return captures, sent


def add_hostile_frames(build, work, captures, seed):
    """Behind each station's capture, the same frames of one length, each
    station's through its own noise."""
    tails = [c + ".tail" for c in captures]
    run([os.path.join(build, "make_capture"), "--frames", str(HOSTILE_FRAMES), "--payload-length",
         str(HOSTILE_LENGTH), "--seed", str(seed)] +
        sum((["--station", "%s:%d:%g" % (t, 31 * seed + s, HOSTILE_BER)]
             for s, t in enumerate(tails)), []))
    for c, t in zip(captures, tails):
        with open(c, "ab") as out, open(t, "rb") as tail:
            shutil.copyfileobj(tail, out)


def measure_archive_row(build, work, stations, ber, passes, first_seed, hostile=False):
    """(sent, recovered without and with combining, false frames with it and
    those of them combined, CPU seconds without and with it) over the row's
    passes."""
    total = [0, 0, 0, 0, 0, 0.0, 0.0]
    for k in range(passes):
        captures, by_offset = make_stations(build, work, stations, ber, first_seed + k)
        sent = set(by_offset.values())
        if hostile:
            add_hostile_frames(build, work, captures, first_seed + k)
        without = archive_pass(build, work, captures, sent, False)
        with_it = archive_pass(build, work, captures, sent, True)
        for i, v in enumerate((len(sent), without[0], with_it[0], with_it[1], with_it[2],
                               without[3], with_it[3])):
            total[i] += v
    return total


def markdown(header, rows):
    """A table of markdown, one line a row of cells."""
    return (["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] +
            ["| " + " | ".join(cells) + " |" for cells in rows])


def archive_table(rows):
    return markdown(
        ["stations", "bit error rate", "beacons sent", "archive without combining",
         "archive with combining", "false frames (of them combined)", "CPU archiving without",
         "CPU with", "ratio"],
        [[label, "%g" % ber, str(sent), percent(without, sent), percent(combined, sent),
          "%s (%d; %d)" % (percent(false_c, sent), false_c, false_combined),
          "%.2f s" % cpu_without, "%.2f s" % cpu_with, "%.2f" % (cpu_with / cpu_without)]
         for label, ber, (sent, without, combined, false_c, false_combined, cpu_without, cpu_with)
         in rows])


def main_archive(opt, build):
    with tempfile.TemporaryDirectory() as work:
        rows = [(str(stations), ber, measure_archive_row(build, work, stations, ber, opt.passes,
                                                         5000 + 1000 * k))
                for k, (stations, ber) in enumerate(ROWS)]
        rows.append((HOSTILE_LABEL, 2e-3, measure_archive_row(build, work, 3, 2e-3,
                                                              max(1, opt.passes // 10), 9000,
                                                              hostile=True)))
    lines = (["Measured with `tools/measure_combine.py %s --passes %d --archive` (%d passes of %d "
              "beacons per row, seeds 5000, 6000, 7000 and 8000 on; the hostile row %d passes "
              "from seed 9000, each station's capture followed by %d frames of %d payload bytes "
              "at %g):" % (opt.build, opt.passes, opt.passes, PASS_BEACONS,
                           max(1, opt.passes // 10), HOSTILE_FRAMES, HOSTILE_LENGTH,
                           HOSTILE_BER), ""] + archive_table(rows))
    print("\n".join(lines))
    if opt.write_docs:
        replace_between(os.path.join(opt.docs, "repair.md"), COMBINE_ARCHIVE, lines)
    failed = [label for label, _, (sent, without, combined, false_c, _, cpu_without, cpu_with)
              in rows if false_c > sent // 1000 or
              (label == HOSTILE_LABEL and cpu_with > HOSTILE_COST * cpu_without) or
              (label != HOSTILE_LABEL and (combined <= without or cpu_with > 2 * cpu_without))]
    for label in failed if opt.check else []:
        print("measure_combine: archive, %s stations: false frames, no gain or over twice the "
              "cost" % label, file=sys.stderr)
    return 1 if opt.check and failed else 0


def measure_row(build, work, stations, ber, passes, first_seed):
    total = [0] * 6
    for k in range(passes):
        for i, v in enumerate(measure_pass(build, work, stations, ber, first_seed + k)):
            total[i] += v
    return total


def table(rows):
    return markdown(
        ["stations", "bit error rate", "beacons sent", "best station, --repair",
         "stations together", "combined", "false frames together", "false frames combined"],
        [[str(stations), "%g" % ber, str(sent), percent(best, sent), percent(together, sent),
          percent(combined, sent), "%s (%d)" % (percent(false_t, sent), false_t),
          "%s (%d)" % (percent(false_c, sent), false_c)]
         for stations, ber, (sent, best, together, combined, false_t, false_c) in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--passes", type=int, default=100)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--write-docs", action="store_true")
    parser.add_argument("--docs", default="docs")
    parser.add_argument("--archive", action="store_true")
    opt = parser.parse_args()
    build = os.path.abspath(opt.build)
    if opt.archive:
        return main_archive(opt, build)
    with tempfile.TemporaryDirectory() as work:
        rows = [(stations, ber, measure_row(build, work, stations, ber, opt.passes,
                                            5000 + 1000 * k))
                for k, (stations, ber) in enumerate(ROWS)]
    lines = (["Measured with `tools/measure_combine.py %s --passes %d` (%d passes of %d beacons "
              "per row, seeds 5000, 6000, 7000 and 8000 on):" % (
                  opt.build, opt.passes, opt.passes, PASS_BEACONS), ""] + table(rows))
    print("\n".join(lines))
    if opt.write_docs:
        replace_between(os.path.join(opt.docs, "repair.md"), COMBINE, lines)
    failed = [(stations, ber) for stations, ber, (sent, _, together, combined, _, false_c) in rows
              if false_c > sent // 1000 or combined <= together]
    for stations, ber in failed if opt.check else []:
        print("measure_combine: %d stations at %g: false frames or no gain" % (stations, ber),
              file=sys.stderr)
    return 1 if opt.check and failed else 0


if __name__ == "__main__":
    sys.exit(main())
