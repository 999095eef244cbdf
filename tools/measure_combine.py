#!/usr/bin/env python3
"""Measures what combining the copies of several stations gives back.

    tools/measure_combine.py [BUILD_DIR] [--passes N] [--check] [--write-docs] [--docs DIR]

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

With --write-docs, the table replaces the part of DIR/repair.md between the
lines "<!-- combine:begin -->" and "<!-- combine:end -->".
"""

import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure_repair import PASS_BEACONS, percent, records, replace_between, run  # noqa: E402

# Rows of the table: stations, bit error rate.
ROWS = [(2, 1e-3), (3, 1e-3), (2, 2e-3), (3, 2e-3)]
COMBINE = ("<!-- combine:begin -->", "<!-- combine:end -->")
GOOD = ("ok", "repaired", "combined")


def content(r):
    return (r["payload_hex"], r["callsign"])


def combined_records(build, captures):
    out = run([os.path.join(build, "beacon_tool"), "frames", "--combine"] + captures)
    return [r for r in map(json.loads, out.decode("ascii").splitlines()) if r["verdict"] in GOOD]


def measure_pass(build, work, stations, ber, seed):
    """(sent, best station, together, with combining, false frames without and
    with combining) for one pass."""
    truth_path = os.path.join(work, "truth.jsonl")
    captures = [os.path.join(work, "station%d.bin" % s) for s in range(stations)]
    run([os.path.join(build, "make_capture"), "--pass", str(PASS_BEACONS), "--seed", str(seed),
         "--truth", truth_path] +
        sum((["--station", "%s:%d:%g" % (c, 7919 * seed + s, ber)]
             for s, c in enumerate(captures)), []))
    with open(truth_path) as f:
        sent = {t["offset"]: content(t) for t in map(json.loads, f)}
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


def measure_row(build, work, stations, ber, passes, first_seed):
    total = [0] * 6
    for k in range(passes):
        for i, v in enumerate(measure_pass(build, work, stations, ber, first_seed + k)):
            total[i] += v
    return total


def table(rows):
    lines = ["| stations | bit error rate | beacons sent | best station, --repair | stations "
             "together | combined | false frames together | false frames combined |",
             "|---|---|---|---|---|---|---|---|"]
    for stations, ber, (sent, best, together, combined, false_t, false_c) in rows:
        lines.append("| %d | %g | %d | %s | %s | %s | %s (%d) | %s (%d) |" % (
            stations, ber, sent, percent(best, sent), percent(together, sent),
            percent(combined, sent), percent(false_t, sent), false_t, percent(false_c, sent),
            false_c))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--passes", type=int, default=100)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--write-docs", action="store_true")
    parser.add_argument("--docs", default="docs")
    opt = parser.parse_args()
    build = os.path.abspath(opt.build)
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
