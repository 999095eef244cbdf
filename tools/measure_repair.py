#!/usr/bin/env python3
"""Measures what beacon_tool's --repair gives back, against what was sent.

    tools/measure_repair.py [BUILD_DIR] [--frames N] [--passes N] [--before TOOL]
                            [--skip-frames] [--write-docs] [--docs DIR]

Defaults: BUILD_DIR build, N 10000 frames per point, 100 passes per point,
DIR docs. Needs the built make_capture and beacon_tool, and gnuplot for the
plot. The tables are printed; --write-docs writes them into DIR as well.

For bit error rates from 1e-4 to 2e-3, make_capture writes N frames of 20 to
296 random payload bytes, and N of 186, through a noisy channel (--ber) with a record of
what was sent (--truth); beacon_tool frames reads them back without and with
--repair. A frame sent counts as recovered when a record at its offset has
verdict ok or repaired and carries the payload and callsign that were sent;
a record with verdict ok or repaired and any other content, or at an offset
where nothing was sent, counts as wrong content. The same seed without the
channel gives the capture as sent, so the flipped bits of every frame are
known: frames without any, and frames with exactly one from the opening
through the closing flag, the most that a single-bit repair can give back.
Then the same for frames that carry exactly one, two or three flipped bits
(--flips, --adjacent-flips).

Then passes as the satellite sends them (make_capture --pass: 120 beacons,
one every 5 s, ten minutes) through the channel at 5e-4, 1e-3 and 2e-3: the
beacons recovered with the content sent and the false repaired ones (verdict
repaired, other content), with beacon_tool --repair and, given --before, with
another beacon_tool, e.g. one built without the check against the pass.
--skip-frames measures only the passes.

With --write-docs, the frame tables replace the part of DIR/repair.md between
the lines "<!-- measured:begin -->" and "<!-- measured:end -->", the pass
table the part between "<!-- pass:begin -->" and "<!-- pass:end -->", and the
plot goes to DIR/repair_recovery.svg.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

BIT_ERROR_RATES = [1e-4, 2e-4, 5e-4, 1e-3, 2e-3]
# Payload lengths of the noisy captures: label, make_capture options.
PAYLOAD_MIXES = [
    ("20 to 296", []),
    ("186 (a beacon)", ["--payload-length", "186"]),
]
# Frame damage of the goals: label, make_capture options.
FLIP_KINDS = [
    ("one flipped bit", ["--flips", "1"]),
    ("two neighbouring bits", ["--adjacent-flips", "2"]),
    ("two bits apart", ["--flips", "2"]),
    ("three neighbouring bits", ["--adjacent-flips", "3"]),
    ("three bits apart", ["--flips", "3"]),
]
# Bit error rates of the passes, and their length in beacons.
PASS_BIT_ERROR_RATES = [5e-4, 1e-3, 2e-3]
PASS_BEACONS = 120
MEASURED = ("<!-- measured:begin -->", "<!-- measured:end -->")
PASS = ("<!-- pass:begin -->", "<!-- pass:end -->")


def run(args):
    return subprocess.run(args, check=True, capture_output=True).stdout


def records(tool, capture, repair):
    args = [tool, "frames"] + (["--repair"] if repair else []) + [capture]
    return [json.loads(line) for line in run(args).decode("ascii").splitlines()]


def pass_tally(truth, found):
    """Beacons recovered with the content sent, and records repaired with
    other content: false repaired beacons."""
    sent = {t["offset"]: t for t in truth}
    correct = wrong = 0
    for r in found:
        t = sent.get(r["offset"])
        same = t is not None and (r["payload_hex"], r["callsign"]) == (t["payload_hex"],
                                                                        t["callsign"])
        if r["verdict"] in ("ok", "repaired") and same:
            correct += 1
        elif r["verdict"] == "repaired":
            wrong += 1
    return correct, wrong


def measure_passes(build, work, passes, ber, seed, before):
    """(beacons sent, recovered and false repaired with --repair, the same
    with the tool before) over passes of PASS_BEACONS beacons."""
    capture = os.path.join(work, "pass.bin")
    truth_path = os.path.join(work, "pass_truth.jsonl")
    total = [0, 0, 0, 0, 0]
    for k in range(passes):
        run([os.path.join(build, "make_capture"), "--pass", str(PASS_BEACONS), "--seed",
             str(seed + k), "--ber", "%g" % ber, "-o", capture, "--truth", truth_path])
        with open(truth_path) as f:
            truth = [json.loads(line) for line in f]
        after = pass_tally(truth, records(os.path.join(build, "beacon_tool"), capture, True))
        earlier = pass_tally(truth, records(before, capture, True)) if before else (0, 0)
        for i, v in enumerate((len(truth),) + after + earlier):
            total[i] += v
    return total


def tally(truth, found):
    """Frames recovered with the content sent, and records with other content."""
    by_offset = {r["offset"]: r for r in found if r["verdict"] in ("ok", "repaired")}
    correct = 0
    for t in truth:
        r = by_offset.pop(t["offset"], None)
        if r and r["payload_hex"] == t["payload_hex"] and r["callsign"] == t["callsign"]:
            correct += 1
        elif r:
            by_offset[t["offset"]] = r
    return correct, len(by_offset)


def flip_counts(tool, sent, received):
    """Frames sent without a flipped bit, and with exactly one, flags included:
    the frames a single-bit repair can reach."""
    with open(sent, "rb") as f:
        clean = f.read()
    with open(received, "rb") as f:
        noisy = f.read()
    none = one = 0
    for r in records(tool, sent, False):
        start, end = r["offset"], r["offset"] + r["length"]
        bits = [8 * (k - start) + b for k in range(start, end) if clean[k] != noisy[k]
                for b in range(8) if (clean[k] ^ noisy[k]) >> b & 1]
        none += not bits
        one += len(bits) == 1
    return none, one


def measure(build, work, frames, seed, channel, lengths=()):
    """(frames sent, without a flip, with one repairable flip, correct and wrong
    without --repair, correct and wrong with it)."""
    capture = os.path.join(work, "capture.bin")
    sent = os.path.join(work, "sent.bin")
    truth_path = os.path.join(work, "truth.jsonl")
    make_capture = [os.path.join(build, "make_capture"), "--frames", str(frames), "--seed",
                    str(seed)] + list(lengths)
    run(make_capture + ["-o", capture, "--truth", truth_path] + channel)
    run(make_capture + ["-o", sent])
    with open(truth_path) as f:
        truth = [json.loads(line) for line in f]
    tool = os.path.join(build, "beacon_tool")
    return (len(truth),) + flip_counts(tool, sent, capture) + \
        tally(truth, records(tool, capture, False)) + tally(truth, records(tool, capture, True))


def percent(n, total):
    return "%.2f %%" % (100.0 * n / total)


def ratio(a, b):
    return "%.2f×" % (a / b) if b else "-"


def ber_table(rows):
    lines = ["| payload bytes | bit error rate | frames sent | no flip | one flip | "
             "correct, plain | correct, --repair | gain | gain at most | wrong, plain | "
             "wrong, --repair |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for mix, ber, (sent, none, one, plain, plain_wrong, fixed, fixed_wrong) in rows:
        lines.append("| %s | %g | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            mix, ber, sent, percent(none, sent), percent(one, sent), percent(plain, sent),
            percent(fixed, sent), ratio(fixed, plain), ratio(none + one, none),
            percent(plain_wrong, sent), percent(fixed_wrong, sent)))
    return lines


def flip_table(rows):
    lines = ["| damage of every frame | frames sent | correct, --repair | wrong, --repair |",
             "|---|---|---|---|"]
    for label, (sent, _, _, _, _, fixed, fixed_wrong) in rows:
        lines.append("| %s | %d | %s | %s |" % (label, sent, percent(fixed, sent),
                                               percent(fixed_wrong, sent)))
    return lines


def plot(rows, svg, work):
    """One data block per payload mix: bit error rate, correct plain, correct
    --repair, wrong --repair, in percent of the frames sent."""
    data = os.path.join(work, "recovery.dat")
    with open(data, "w") as f:
        for mix, _ in PAYLOAD_MIXES:
            for _, ber, (sent, _, _, plain, _, fixed, fixed_wrong) in [r for r in rows
                                                                     if r[0] == mix]:
                f.write("%g %f %f %f\n" % (ber, 100.0 * plain / sent, 100.0 * fixed / sent,
                                           100.0 * fixed_wrong / sent))
            f.write("\n\n")
    curves = []
    for k, (mix, _) in enumerate(PAYLOAD_MIXES):
        for column, what, dash, axes in ((2, "correct, plain", 2, "x1y1"),
                                         (3, "correct, --repair", 1, "x1y1"),
                                         (4, "wrong content, --repair (right axis)", 3, "x1y2")):
            curves.append("'%s' index %d using 1:%d axes %s with linespoints lc %d dt %d "
                          "title '%s bytes: %s'" % (data, k, column, axes, k + 1, dash, mix, what))
    script = "\n".join([
        "set terminal svg size 720,560 font 'sans,11' background rgb 'white'",
        "set output '%s'" % svg,
        "set title 'Frames recovered with the content sent, of all frames sent'",
        "set logscale x",
        "set xrange [8e-5:2.5e-3]",
        "set xlabel 'bit error rate'",
        "set ylabel 'recovered with the content sent (% of frames sent)'",
        "set yrange [0:100]",
        "set y2label 'wrong content (% of frames sent)'",
        "set y2range [0:5]",
        "set y2tics",
        "set ytics nomirror",
        "set grid",
        "set format x '%g'",
        "set key below maxrows 3",
        "plot " + ", \\\n     ".join(curves),
    ])
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def pass_table(rows, with_before):
    if not with_before:
        lines = ["| bit error rate | beacons sent | recovered | false repaired |", "|---|---|---|---|"]
        for ber, (sent, fixed, wrong, _, _) in rows:
            lines.append("| %g | %d | %s | %s (%d) |" % (ber, sent, percent(fixed, sent),
                                                        percent(wrong, sent), wrong))
        return lines
    lines = ["| bit error rate | beacons sent | recovered, before | recovered, after | kept | "
             "false repaired, before | false repaired, after | fewer |",
             "|---|---|---|---|---|---|---|---|"]
    for ber, (sent, fixed, wrong, old_fixed, old_wrong) in rows:
        lines.append("| %g | %d | %s | %s | %s | %s (%d) | %s (%d) | %s |" % (
            ber, sent, percent(old_fixed, sent), percent(fixed, sent),
            percent(fixed, old_fixed), percent(old_wrong, sent), old_wrong,
            percent(wrong, sent), wrong, ratio(old_wrong, wrong) if wrong else "all"))
    return lines


def replace_between(doc, markers, lines):
    begin, end = markers
    with open(doc) as f:
        text = f.read()
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(doc, "w") as f:
        f.write(head + begin + "\n" + "\n".join(lines) + "\n" + end + tail)


def measure_frames(build, opt, work):
    """The frame tables and the plot's rows."""
    ber_rows = [(mix, ber, measure(build, work, opt.frames, 100 + 10 * m + k,
                                   ["--ber", "%g" % ber], lengths))
                for m, (mix, lengths) in enumerate(PAYLOAD_MIXES)
                for k, ber in enumerate(BIT_ERROR_RATES)]
    flip_rows = [(label, measure(build, work, opt.frames, 200 + k, channel))
                 for k, (label, channel) in enumerate(FLIP_KINDS)]
    lines = (["Measured with `tools/measure_repair.py %s --frames %d` (seeds 100 to 104, "
              "110 to 114 and 200 to 204):" % (opt.build, opt.frames), ""] +
             ber_table(ber_rows) + [""] + flip_table(flip_rows))
    return lines, ber_rows


def measure_all_passes(build, opt, work):
    rows = [(ber, measure_passes(build, work, opt.passes, ber, 1000 * (k + 1), opt.before))
            for k, ber in enumerate(PASS_BIT_ERROR_RATES)]
    before = " --before %s" % opt.before if opt.before else ""
    return (["Measured with `tools/measure_repair.py %s --passes %d%s` (%d passes of %d "
             "beacons per bit error rate, seeds 1000, 2000 and 3000 on):" % (
                 opt.build, opt.passes, before, opt.passes, PASS_BEACONS), ""] +
            pass_table(rows, bool(opt.before)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--frames", type=int, default=10000)
    parser.add_argument("--passes", type=int, default=100)
    parser.add_argument("--before", help="another beacon_tool to compare the passes with")
    parser.add_argument("--skip-frames", action="store_true")
    parser.add_argument("--write-docs", action="store_true")
    parser.add_argument("--docs", default="docs")
    opt = parser.parse_args()
    build = os.path.abspath(opt.build)
    doc = os.path.join(opt.docs, "repair.md")
    with tempfile.TemporaryDirectory() as work:
        if not opt.skip_frames:
            lines, ber_rows = measure_frames(build, opt, work)
            print("\n".join(lines) + "\n")
            if opt.write_docs:
                plot(ber_rows, os.path.abspath(os.path.join(opt.docs, "repair_recovery.svg")),
                     work)
                replace_between(doc, MEASURED, lines)
        lines = measure_all_passes(build, opt, work)
        print("\n".join(lines))
        if opt.write_docs:
            replace_between(doc, PASS, lines)


if __name__ == "__main__":
    sys.exit(main())
