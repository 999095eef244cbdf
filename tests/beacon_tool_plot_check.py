#!/usr/bin/env python3
"""beacon_tool plot run as an operator runs it, the sheet read back as XML.

Run from CTest as `beacon_tool_plot_check.py CLASS` with the built programs in
BEACON_TOOL and MAKE_CAPTURE, the example capture in EXAMPLE_CAPTURE, TZ=UTC,
and gnuplot on PATH.

- Sheet: panel titles, legends, the title line, and one marker per good beacon
  in every series of the SVG; PNG and PDF output.
- Errors: what plot refuses or cannot do, with its exit status and message,
  and no sheet left behind.
- Terminals: a stand-in gnuplot with the terminals of each case decides the
  terminal; a failing gnuplot leaves the old sheet as it was.
- Honest: what a sheet shows and leaves out (repaired markers, gaps, far-off
  clocks, the window, the title's counts) and the envelope of many beacons.
- Surroundings: a file size limit, a stop signal while gnuplot draws, links as
  output, capture names that XML cannot hold as they stand.
- Follow: a capture that grows frame by frame, the sheet redrawn each time and
  never seen half written.

The number of good beacons and their time span come from `telemetry`, whose
agreement with beacon_decoder beacon_tool_check.py holds.
"""

import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from beacon_tool_check import flipped, frame  # noqa: E402  the independent frame encoder

TOOL = os.environ["BEACON_TOOL"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]
EXAMPLE = os.environ["EXAMPLE_CAPTURE"]
GNUPLOT = shutil.which("gnuplot")
SVG = "{http://www.w3.org/2000/svg}"

DEFAULT_PANELS = ["Power", "Currents", "Temperatures", "Link"]
DEFAULT_LEGENDS = [
    "battery (eps_v_bat_v, right axis)", "solar array (eps_v_sa_v)",
    "battery (eps_i_bat_ma)", "PCU (eps_i_pcu_ma)",
    "battery (eps_t_bat_c)", "EPS (eps_t_pru_c)", "CDH (cdh_temp1_c)", "COM (com_temp_c)",
    "last uplink RSSI (com_last_rssi_dbm)", "average RSSI (com_avg_rssi, right axis)",
]


def run(args, cwd, env=None, timeout=60):
    return subprocess.run([TOOL] + args, cwd=cwd, env=env, capture_output=True, timeout=timeout)


def telemetry(capture):
    out = subprocess.run([TOOL, "telemetry", capture], capture_output=True, check=True,
                         timeout=60).stdout
    return [json.loads(line) for line in out.decode("ascii").splitlines()]


def good_beacons(capture):
    return [t for t in telemetry(capture) if t["verdict"] == "ok"]


def title_of(capture, beacons, frames, failed, repaired=0):
    """The title's two lines: what is drawn and what is not; the span drawn."""
    times = sorted(t["cdh_current_time"] for t in beacons)
    span = "%s to %s UTC" % tuple(t.replace("T", " ").rstrip("Z") for t in (times[0], times[-1]))
    return ["%s: %d beacons (%d repaired) of %d frames, %d failed the check" % (
        capture, len(beacons), repaired, frames, failed), span]


def title_in(root):
    """The title's two lines, wherever they stand among the sheet's texts."""
    texts = svg_texts(root)
    at = next(i for i, t in enumerate(texts) if " beacon" in t and " of " in t)
    return texts[at:at + 2]


def frame_verdicts(capture):
    out = subprocess.run([TOOL, "frames", capture], capture_output=True, check=True, timeout=60)
    return [json.loads(line)["verdict"] for line in out.stdout.splitlines()]


def svg_texts(root):
    return ["".join(t.itertext()) for t in root.iter(SVG + "text")]


def series_of(root):
    """{legend: markers} for every plotted series. gnuplot draws each series
    in a group of its own, with its legend text and a `use` of the point
    symbol per data point, plus one more as the legend's sample."""
    series = {}
    for g in root.iter(SVG + "g"):
        if g.get("id", "").startswith("gnuplot_plot_"):
            legend = "".join(svg_texts(g)).strip()
            series[legend] = len(list(g.iter(SVG + "use"))) - 1
    return series


def panel_titles(root, candidates):
    """The candidates that stand upright outside every series, in order: the
    panel titles, not the legends (inside a series) or y labels (rotated)."""
    titles = []

    def walk(node):
        if node.get("id", "").startswith("gnuplot_plot_") or "rotate" in node.get("transform", ""):
            return
        for child in node:
            if child.tag == SVG + "text" and "".join(child.itertext()) in candidates:
                titles.append("".join(child.itertext()))
            walk(child)

    walk(root)
    return titles


class Captures:
    """Captures made once for all classes: make_capture's short pass (five
    beacons, one command frame, one beacon with a bad check sequence), a mixed
    one, and that bad beacon alone."""

    @classmethod
    def setUpClass(cls):
        if GNUPLOT is None:
            raise AssertionError("gnuplot is not on PATH (Debian: gnuplot-nox)")
        cls.dir = tempfile.mkdtemp(prefix="beacon-plot-")
        cls.short = os.path.join(cls.dir, "short.bin")
        cls.mixed = os.path.join(cls.dir, "mixed.bin")
        cls.bad_only = os.path.join(cls.dir, "bad_only.bin")
        subprocess.run([MAKE_CAPTURE, "-o", cls.short], check=True, capture_output=True)
        subprocess.run([MAKE_CAPTURE, "-o", cls.mixed, "--size", "60K", "--seed", "3"],
                       check=True, capture_output=True)
        data = open(cls.short, "rb").read()
        bad = [t for t in telemetry(cls.short) if t["verdict"] == "crc_mismatch"]
        assert len(bad) == 1, "make_capture's short pass has one damaged beacon"
        frames = subprocess.run([TOOL, "frames", cls.short], capture_output=True,
                                check=True).stdout.decode().splitlines()
        frame = next(json.loads(f) for f in frames if json.loads(f)["offset"] == bad[0]["offset"])
        with open(cls.bad_only, "wb") as f:
            f.write(data[frame["offset"]:frame["offset"] + frame["length"]])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="beacon-plot-run-")

    def tearDown(self):
        shutil.rmtree(self.work)


class Sheet(Captures, unittest.TestCase):
    def test_default_sheet_plots_every_good_beacon_and_no_other(self):
        for name, capture in (("example", EXAMPLE), ("short pass", self.short),
                              ("mixed", self.mixed)):
            with self.subTest(capture=name):
                good = good_beacons(capture)
                self.assertGreater(len(telemetry(capture)), len(good), "a damaged beacon is in it")
                r = run(["plot", "-o", "sheet.svg", capture], self.work)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                root = ET.parse(os.path.join(self.work, "sheet.svg")).getroot()
                self.assertEqual(panel_titles(root, DEFAULT_PANELS), DEFAULT_PANELS)
                self.assertEqual(series_of(root), {legend: len(good) for legend in DEFAULT_LEGENDS})
                verdicts = frame_verdicts(capture)
                title = title_of(capture, good, len(verdicts), len(verdicts) - verdicts.count("ok"))
                self.assertEqual(title_in(root), title, "the damaged beacon's clock is not shown")

    def test_axis_labels_carry_units_and_time_is_utc(self):
        r = run(["plot", self.short], self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = svg_texts(ET.parse(os.path.join(self.work, "quicklook.svg")).getroot())
        for label in ("solar array voltage (V)", "battery voltage (V)", "current (mA)", "temperature (°C)", "last uplink RSSI (dBm)",
                      "average RSSI (raw)", "CurrentTime (UTC), 2025-12-15"):
            self.assertIn(label, texts)
        self.assertIn("12:00", texts, "the first beacon's clock, 2025-12-15 12:00:00 UTC")

    def test_fields_give_one_panel_each_with_the_unit_of_its_name(self):
        fields = {"eps_v_bat_v": "eps_v_bat_v (V)", "com_temp_c": "com_temp_c (°C)",
                  "valid_eps": "valid_eps (0 or 1)", "com_rx_tot": "com_rx_tot",
                  "cdh_uptime_s": "cdh_uptime_s (s)"}
        good = good_beacons(self.mixed)
        r = run(["plot", "--fields", ",".join(fields), "-o", "f.svg", self.mixed], self.work)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        root = ET.parse(os.path.join(self.work, "f.svg")).getroot()
        self.assertEqual(panel_titles(root, list(fields)), list(fields))
        self.assertEqual(series_of(root), {name: len(good) for name in fields})
        for label in fields.values():
            self.assertIn(label, svg_texts(root))

    def test_the_extension_picks_the_format(self):
        for output, magic in (("q.png", b"\x89PNG\r\n\x1a\n"), ("q.PDF", b"%PDF-"),
                              ("q.svg", b"<?xml")):
            with self.subTest(output=output):
                r = run(["plot", "-o", output, EXAMPLE], self.work)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(open(os.path.join(self.work, output), "rb").read(len(magic)),
                                 magic)
        self.assertEqual(sorted(os.listdir(self.work)), ["q.PDF", "q.png", "q.svg"],
                         "no temporary file is left")

    def test_a_capture_name_cannot_reach_gnuplot_as_commands(self):
        hostile = "a'b\n!touch bang\n`touch tick` system('touch sys') @m \xe9\u00fc.bin"
        raw = hostile.encode("utf-8").replace("\xe9".encode("utf-8"), b"\xe9")
        path = os.path.join(self.work.encode(), raw)
        shutil.copy(self.short, path)
        r = run(["plot", "-o", "h.svg", raw], self.work)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(self.work.encode())), sorted([raw, b"h.svg"]))
        title = ("a'b\ufffd!touch bang\ufffd`touch tick` system('touch sys') @m \ufffd\u00fc.bin: "
                 "5 beacons (0 repaired) of 7 frames, ")
        texts = svg_texts(ET.parse(os.path.join(self.work, "h.svg")).getroot())
        self.assertTrue(any(t.startswith(title) for t in texts), texts[:3])


BASE_TIME = 1765800000  # 2025-12-15 12:00:00 UTC
UPTIME_AT, CURRENT_TIME_AT = 90, 94  # places in a beacon payload, little-endian
REPAIRED_MARKER = "#gpPt5"  # gnuplot's SVG symbol of point type 6, the open circle
BATTERY = "battery (eps_v_bat_v, right axis)"
YELLOW_MARKER = "#gpPt8"  # point type 9, the filled triangle: beyond a yellow limit
RED_MARKER = "#gpPt4"  # point type 5, the filled square: beyond a red limit


def series_groups(root):
    """{legend: group} of every plotted series with a legend."""
    groups = {}
    for g in root.iter(SVG + "g"):
        if g.get("id", "").startswith("gnuplot_plot_"):
            legend = "".join(svg_texts(g)).strip()
            groups.setdefault(legend, g)
    return groups


def drawing_of(group):
    """A series as drawn: (pieces of its line, ordinary markers, repaired
    markers), the legend's sample left out."""
    hrefs = [u.get("{http://www.w3.org/1999/xlink}href") for u in group.iter(SVG + "use")]
    moves = sum(p.get("d", "").count("M") for p in group.iter(SVG + "path"))
    repaired = hrefs.count(REPAIRED_MARKER)
    return moves - 1, len(hrefs) - repaired - (1 if hrefs else 0), repaired


class Honest(Captures, unittest.TestCase):
    """What a sheet shows and what it leaves out, on passes whose beacons'
    clocks are set by hand."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        frames = subprocess.run([TOOL, "frames", cls.short], capture_output=True, check=True)
        cls.template = next(bytes.fromhex(f["payload_hex"]) for f in map(
            json.loads, frames.stdout.splitlines()) if f["command_id"] == 0x7777 and
            f["verdict"] == "ok")

    def write_pass(self, beacons):
        """A capture of (minutes after 12:00, kind) beacons: kind ok, bad (its
        check fails), repaired (one bit flipped, which --repair gives back) or
        command (a command frame). The uptime runs with the clock, as in one
        boot, so that a repair agrees with the pass."""
        data = b""
        for minutes, kind in beacons:
            payload = bytearray(self.template)
            for at, start in ((UPTIME_AT, 1000), (CURRENT_TIME_AT, BASE_TIME)):
                payload[at:at + 4] = struct.pack("<i", start + round(minutes * 60))
            if kind == "command":
                payload[0:2] = b"\x01\x00"
            sent = frame(bytes(payload), corrupt=kind == "bad")
            data += (flipped(sent, [8 * 60 + 3]) if kind == "repaired" else sent) + b"\x00" * 3
        path = os.path.join(self.work, "pass.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_the_sheet_says_what_it_shows_and_what_it_leaves_out(self):
        ok = lambda *minutes: [(m, "ok") for m in minutes]
        ten_years = 10 * 365.25 * 24 * 60
        one_day = 24 * 60
        two_days = 2 * one_day
        cases = [
            # rule, beacons, options, title after "pass.bin: ", line pieces, markers, repaired
            ("repaired beacons get a marker of their own",
             ok(0, 10) + [(20, "repaired")] + ok(30) + [(40, "repaired")] + ok(50), ["--repair"],
             ("6 beacons (2 repaired) of 6 frames, 0 failed the check",
              "2025-12-15 12:00:00 to 2025-12-15 12:50:00 UTC"), 1, 4, 2),
            ("without --repair they failed the check",
             ok(0, 10) + [(20, "repaired")] + ok(30) + [(40, "repaired")] + ok(50), [],
             ("4 beacons (0 repaired) of 6 frames, 2 failed the check",
              "2025-12-15 12:00:00 to 2025-12-15 12:50:00 UTC"), 1, 4, 0),
            ("every frame is counted, a beacon or not",
             ok(0) + [(10, "bad"), (20, "command")] + ok(30), [],
             ("2 beacons (0 repaired) of 4 frames, 1 failed the check",
              "2025-12-15 12:00:00 to 2025-12-15 12:30:00 UTC"), 1, 2, 0),
            ("a gap of more than three usual steps breaks the line",
             ok(0, 10, 20, 30, 120, 130, 140), [],
             ("7 beacons (0 repaired) of 7 frames, 0 failed the check",
              "2025-12-15 12:00:00 to 2025-12-15 14:20:00 UTC"), 2, 7, 0),
            ("three usual steps are no gap", ok(0, 10, 20, 50, 60), [],
             ("5 beacons (0 repaired) of 5 frames, 0 failed the check",
              "2025-12-15 12:00:00 to 2025-12-15 13:00:00 UTC"), 1, 5, 0),
            ("a clock far from the rest is marked at the edge, not drawn on the axis",
             ok(0, 10, 20, -ten_years, 30, 40), [],
             ("5 beacons (0 repaired) of 6 frames, 0 failed the check, 1 far-off clock at the edge",
              "2025-12-15 12:00:00 to 2025-12-15 12:40:00 UTC"), 1, 5, 0),
            ("so is a far-off clock at either end", ok(-ten_years, 0, 10, 20, ten_years),
             [], ("3 beacons (0 repaired) of 5 frames, 0 failed the check, 2 far-off clocks at the "
              "edge", "2025-12-15 12:00:00 to 2025-12-15 12:20:00 UTC"), 1, 3, 0),
            ("a clock that jumps and stays is the satellite's own",
             ok(0, 10, 20, two_days, two_days + 10, two_days + 20), [],
             ("6 beacons (0 repaired) of 6 frames, 0 failed the check",
              "2025-12-15 12:00:00 to 2025-12-17 12:20:00 UTC"), 2, 6, 0),
            ("the window limits the sheet and the time axis",
             ok(0, 10, 20, 30, 40, 50), ["--from", "2025-12-15T12:10:00Z", "--to",
                                         "2025-12-15 12:30"],
             ("3 beacons (0 repaired) of 6 frames, 0 failed the check, 3 outside the window",
              "2025-12-15 12:10:00 to 2025-12-15 12:30:00 UTC"), 1, 3, 0),
            ("four good beacons on four days are all drawn", ok(0, one_day, 2 * one_day, 3 * one_day),
             [], ("4 beacons (0 repaired) of 4 frames, 0 failed the check",
                  "2025-12-15 12:00:00 to 2025-12-18 12:00:00 UTC"), 1, 4, 0),
            ("--verdict ok leaves repaired beacons out and says so",
             ok(0, 10) + [(20, "repaired")] + ok(30), ["--repair", "--verdict", "ok"],
             ("3 beacons (0 repaired) of 4 frames, 0 failed the check, 1 repaired not drawn",
              "2025-12-15 12:00:00 to 2025-12-15 12:30:00 UTC"), 1, 3, 0),
            ("a date alone as --to is the end of that day", ok(0, 10, 20), ["--to", "2025-12-15"],
             ("3 beacons (0 repaired) of 3 frames, 0 failed the check",
              "2025-12-15 12:00:00 to 2025-12-15 12:20:00 UTC"), 1, 3, 0),
        ]
        for rule, beacons, options, title, pieces, markers, repaired in cases:
            with self.subTest(rule):
                capture = self.write_pass(beacons)
                r = run(["plot", "-o", "sheet.svg"] + options + [capture], self.work)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                root = ET.parse(os.path.join(self.work, "sheet.svg")).getroot()
                self.assertEqual(title_in(root), [capture + ": " + title[0], title[1]])
                groups = series_groups(root)
                self.assertEqual(drawing_of(groups[BATTERY]), (pieces, markers, repaired))
                self.assertEqual("repaired beacon" in groups, repaired > 0,
                                 "the repaired marker is in the legend when one is shown")
                self.assertEqual("received beacon" in groups, repaired > 0,
                                 "and the received one beside it")
                self.assertEqual("far-off clock, at the edge" in groups, "far-off" in title[0])

    def test_an_axis_spans_at_least_twenty_steps_of_its_converter(self):
        capture = self.write_pass([(m, "ok") for m in (0, 10, 20, 30)])
        step = 3.3 / 1023 * 2.6  # of the battery voltage's converter
        for field, least in (("eps_v_bat_v", 20 * step), ("cdh_boots", 20)):
            with self.subTest(field):
                r = run(["plot", "-o", "sheet.svg", "--fields", field, capture], self.work)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                tics = []
                for text in svg_texts(ET.parse(os.path.join(self.work, "sheet.svg")).getroot()):
                    try:
                        tics.append(float(text))
                    except ValueError:
                        pass  # times and titles
                # the tics fall inside the range, at most one tic step short of each end
                self.assertGreater(max(tics) - min(tics), least * 0.6, tics)
                self.assertLess(max(tics) - min(tics), least * 1.01, tics)

    def test_limits_draw_their_lines_and_mark_the_beacons_beyond_them(self):
        capture = self.write_pass([(m, "ok") for m in (0, 10, 20, 30)])
        volts = good_beacons(capture)[0]["eps_v_bat_v"]
        cases = [
            # rule, the battery's limits, beacons beyond yellow, beyond red
            ("every beacon above red_high is red", "red_high = %r" % (volts - 1), 0, 4),
            ("a value equal to a limit is inside it", "red_high = %r" % volts, 0, 0),
            ("above yellow_high, below red_high: yellow",
             "yellow_high = %r\nred_high = %r" % (volts - 0.5, volts + 1), 4, 0),
            ("persistence holds the first beacon green",
             "red_high = %r\npersistence = 2" % (volts - 1), 0, 3),
            ("a bound may name another field", 'red_low = "eps_v_sa_v"', 0,
             4 if good_beacons(capture)[0]["eps_v_sa_v"] > volts else 0),
        ]
        for rule, limits, yellow, red in cases:
            with self.subTest(rule):
                with open(os.path.join(self.work, "limits.toml"), "w") as f:
                    f.write("[limits.eps_v_bat_v]\n" + limits + "\n")
                r = run(["plot", "-o", "sheet.svg", "--limits", "limits.toml", capture], self.work)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                root = ET.parse(os.path.join(self.work, "sheet.svg")).getroot()
                hrefs = [u.get("{http://www.w3.org/1999/xlink}href") for g in root.iter(SVG + "g")
                         if g.get("id", "").startswith("gnuplot_plot_") for u in g.iter(SVG + "use")]
                groups = series_groups(root)
                # the legend's sample is one marker more where the state is shown
                self.assertEqual(hrefs.count(YELLOW_MARKER), yellow + (yellow > 0))
                self.assertEqual(hrefs.count(RED_MARKER), red + (red > 0))
                self.assertEqual(("beyond a yellow limit" in groups, "beyond a red limit" in groups),
                                 (yellow > 0, red > 0))
                self.assertIn("red limit", groups)
        with open(os.path.join(self.work, "limits.toml"), "w") as f:
            f.write("[limits.eps_v_bat_v]\nred_high = \"nosuch\"\n")
        r = run(["plot", "--limits", "limits.toml", capture], self.work)
        self.assertEqual(r.returncode, 2)
        self.assertIn("limits.toml:2: limits.eps_v_bat_v.red_high", r.stderr.decode())

    def test_a_window_is_checked_on_the_command_line(self):
        cases = [
            # rule, options, message
            ("not a time", ["--from", "yesterday"], "not a time (ISO 8601 UTC, e.g. "
             "2025-12-15T12:00:00Z): yesterday"),
            ("no such day", ["--to", "2025-02-29"], "not a time"),
            ("an empty window", ["--from", "2025-12-15T13:00", "--to", "2025-12-15T12:00"],
             "--from is later than --to"),
            ("a window of another command", ["--from", "2025-12-15"], "--from applies to plot only"),
        ]
        for rule, options, message in cases:
            with self.subTest(rule):
                command = "frames" if rule == "a window of another command" else "plot"
                r = run([command] + options + [self.short], self.work)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(os.listdir(self.work), [])

    def test_many_beacons_are_drawn_as_their_envelope_of_bounded_size(self):
        sizes = {}
        for count in (1000, 3000):
            capture = os.path.join(self.work, "%d.bin" % count)
            subprocess.run([MAKE_CAPTURE, "-o", capture, "-n", str(count)], check=True,
                           capture_output=True)
            r = run(["plot", "-o", "%d.svg" % count, capture], self.work)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            sheet = os.path.join(self.work, "%d.svg" % count)
            sizes[count] = os.path.getsize(sheet)
            groups = series_groups(ET.parse(sheet).getroot())
            for legend in DEFAULT_LEGENDS:
                pieces, markers, repaired = drawing_of(groups[legend])
                self.assertEqual((markers, repaired), (0, 0), "no marker per beacon")
            bands = [g for g in ET.parse(sheet).getroot().iter(SVG + "g")
                     if g.get("id", "").startswith("gnuplot_plot_") and
                     any(p.get("fill-opacity") for p in g.iter(SVG + "polygon"))]
            self.assertEqual(len(bands), len(DEFAULT_LEGENDS), "one band per series")
            self.assertIn("pass: range and median", groups, "each pass has a mark of its own")
        self.assertLess(sizes[3000], sizes[1000] * 1.25, "the size does not grow with the beacons")


def stand_in_gnuplot(directory):
    """A gnuplot that lists FAKE_TERMINALS, appends each drawing script to
    FAKE_LOG and draws with the real gnuplot. Instead it fails with the
    message FAKE_FAIL, kills itself with FAKE_SIGNAL, writes its process ID
    to FAKE_SLEEP and sleeps, or draws only the first FAKE_CUT bytes and
    exits 0, as a gnuplot on a full disk does."""
    path = os.path.join(directory, "gnuplot")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "script=$(cat)\n"
                "case \"$script\" in *GPVAL_TERMINALS*) echo \"$FAKE_TERMINALS\"; exit 0;; esac\n"
                "printf '%s\\n' \"$script\" >> \"$FAKE_LOG\"\n"
                "if [ -n \"$FAKE_FAIL\" ]; then echo \"$FAKE_FAIL\" >&2; exit 1; fi\n"
                "if [ -n \"$FAKE_SIGNAL\" ]; then kill -\"$FAKE_SIGNAL\" $$; fi\n"
                "if [ -n \"$FAKE_SLEEP\" ]; then echo $$ > \"$FAKE_SLEEP\"; exec sleep 60; fi\n"
                "if [ -n \"$FAKE_CUT\" ]; then\n"
                "  printf '%s\\n' \"$script\" | \"$REAL_GNUPLOT\" | head -c \"$FAKE_CUT\"; exit 0\n"
                "fi\n"
                "printf '%s\\n' \"$script\" | exec \"$REAL_GNUPLOT\"\n")
    os.chmod(path, 0o755)


class Errors(Captures, unittest.TestCase):
    def test_refusals_and_failures_give_their_status_a_message_and_no_sheet(self):
        empty_path = tempfile.mkdtemp(prefix="beacon-plot-nopath-")
        self.addCleanup(shutil.rmtree, empty_path)
        cases = [
            # rule, arguments, PATH, status, message
            ("no gnuplot on PATH", ["plot", self.short], empty_path, 1,
             "beacon_tool: plot needs gnuplot, which is not on PATH; install it "
             "(Debian: apt-get install gnuplot-nox)\n"),
            ("no beacon whose check sequence matched", ["plot", self.bad_only], None, 1,
             "beacon_tool: %s: no beacon with a matching check sequence to plot\n" % self.bad_only),
            ("a format gnuplot does not write", ["plot", "-o", "q.jpg", self.short], None, 2,
             "beacon_tool: plot cannot write q.jpg: the formats this gnuplot offers are "
             ".svg, .png, .pdf\n"),
            ("no extension", ["plot", "-o", "sheet", self.short], None, 2,
             "plot cannot write sheet: the formats"),
            ("an output that is no file", ["plot", "-o", "dir.svg", self.short], None, 2,
             "beacon_tool: dir.svg is not a regular file; plot writes only files\n"),
            ("a missing capture", ["plot", "nosuch.bin"], None, 1,
             "beacon_tool: nosuch.bin: No such file or directory\n"),
            ("every beacon outside the window", ["plot", "--from", "2030-01-01", self.short],
             None, 1, "beacon_tool: %s: no beacon in the window: all 5 are outside "
             "--from/--to\n" % self.short),
        ]
        for rule, args, path, status, message in cases:
            with self.subTest(rule):
                os.mkdir(os.path.join(self.work, "dir.svg"))
                env = dict(os.environ, PATH=path) if path else None
                r = run(args, self.work, env)
                self.assertEqual(r.returncode, status)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
                self.assertEqual(os.listdir(self.work), ["dir.svg"], "nothing written")
                os.rmdir(os.path.join(self.work, "dir.svg"))

    def test_a_window_of_the_archive_without_a_beacon_says_so(self):
        db = os.path.join(self.work, "a.db")
        subprocess.run([TOOL, "archive", "--db", db, self.short], check=True, capture_output=True)
        day = ["--from", "2025-12-15", "--to", "2025-12-15"]
        r = run(["telemetry", "--db", db] + day, self.work)
        self.assertEqual((r.returncode, len(r.stdout.splitlines()), r.stderr), (0, 5, b""),
                         "a date alone as --to takes in the whole day")
        empty = ["--from", "2025-12-16", "--to", "2025-12-16"]
        message = "beacon_tool: %s: no beacon in the window --from/--to\n" % db
        for command, status in (("telemetry", 0), ("plot", 1)):
            with self.subTest(command):
                r = run([command, "--db", db] + empty, self.work)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (status, b"", message))
                self.assertFalse(os.path.exists(os.path.join(self.work, "quicklook.svg")))

    def test_an_output_that_is_the_capture_is_refused_and_left_alone(self):
        capture = os.path.join(self.work, "pass.svg")
        shutil.copy(self.short, capture)
        before = open(capture, "rb").read()
        os.symlink("pass.svg", os.path.join(self.work, "link.svg"))
        for output in ("pass.svg", "link.svg", "./pass.svg"):
            with self.subTest(output=output):
                r = run(["plot", "-o", output, "pass.svg"], self.work)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"is the capture; plot does not write over it", r.stderr)
                self.assertEqual(open(capture, "rb").read(), before)
        with open(capture, "rb") as stdin:
            r = subprocess.run([TOOL, "plot", "-o", "pass.svg", "-"], cwd=self.work, stdin=stdin,
                               capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2, "standard input that is the output")


class StandIn(Captures):
    """Runs plot with the stand-in gnuplot first on PATH."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        stand_in_gnuplot(self.bin)
        self.log = os.path.join(self.bin, "script.gp")

    def env(self, terminals="svg", fail="", **fake):
        return dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                    FAKE_TERMINALS=terminals, FAKE_LOG=self.log, FAKE_FAIL=fail,
                    REAL_GNUPLOT=GNUPLOT, **{"FAKE_" + k.upper(): v for k, v in fake.items()})


class Terminals(StandIn, unittest.TestCase):
    def plot(self, output, terminals, fail=""):
        return run(["plot", "-o", output, self.short], self.work, self.env(terminals, fail))

    def test_the_best_terminal_this_gnuplot_has_for_the_extension(self):
        cases = [
            # terminals gnuplot lists, output, status, terminal line or message
            ("dumb png pngcairo svg pdfcairo", "q.png", 0, "set terminal pngcairo "),
            ("dumb png svg", "q.png", 0, "set terminal png "),
            ("svg\npng", "q.png", 0, "set terminal png "),
            ("png pngcairo svg pdfcairo", "q.pdf", 0, "set terminal pdfcairo "),
            ("png svg", "q.pdf", 2, "the formats this gnuplot offers are .svg, .png\n"),
            ("dumb", "q.svg", 2, "the formats this gnuplot offers are none\n"),
        ]
        for terminals, output, status, expected in cases:
            with self.subTest(terminals=terminals, output=output):
                if os.path.exists(self.log):
                    os.remove(self.log)
                r = self.plot(output, terminals)
                self.assertEqual(r.returncode, status, r.stderr)
                if status == 0:
                    terminal_line = open(self.log).read().splitlines()[0]
                    self.assertTrue(terminal_line.startswith(expected), terminal_line)
                    self.assertTrue(os.path.getsize(os.path.join(self.work, output)) > 0)
                else:
                    self.assertIn(expected, r.stderr.decode())
                    self.assertFalse(os.path.exists(self.log), "nothing drawn")

    def test_a_failed_or_cut_drawing_gives_exit_1_and_keeps_the_old_sheet(self):
        cases = [
            # rule, output, terminals, stand-in's behaviour, gnuplot's own message, ours
            ("gnuplot fails", "q.svg", "svg", {"fail": "line 3: undefined variable: x"},
             ["line 3: undefined variable: x"], "%s/gnuplot failed with exit status 1" % self.bin),
            ("gnuplot is killed", "q.svg", "svg", {"signal": "KILL"}, [],
             "%s/gnuplot was killed by signal SIGKILL" % self.bin),
            ("an SVG without its end", "q.svg", "svg", {"cut": "4000"}, [], "q.svg: " + CUT),
            ("a PNG without its IEND chunk", "q.png", "pngcairo", {"cut": "4000"}, [],
             "q.png: " + CUT),
            ("a PDF without its trailer", "q.pdf", "pdfcairo", {"cut": "4000"}, [],
             "q.pdf: " + CUT),
            ("nothing drawn at all", "q.svg", "svg", {"cut": "0"}, [], "q.svg: " + CUT),
        ]
        for rule, output, terminals, fake, theirs, ours in cases:
            with self.subTest(rule):
                sheet = os.path.join(self.work, output)
                with open(sheet, "w") as f:
                    f.write("old sheet")
                r = run(["plot", "-o", output, self.short], self.work, self.env(terminals, **fake))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode().splitlines(), theirs + ["beacon_tool: " + ours])
                self.assertEqual(open(sheet).read(), "old sheet")
                self.assertEqual(sorted(os.listdir(self.work)), ["bin", output],
                                 "no temporary file left")
                os.remove(sheet)


CUT = "gnuplot's drawing is incomplete (disk full or file size limit?); the output is left as it was"


class Surroundings(StandIn, unittest.TestCase):
    """A hostile environment: file size limits, stop signals, links, names."""

    def test_a_file_size_limit_keeps_the_old_sheet(self):
        sheet = os.path.join(self.work, "q.svg")
        with open(sheet, "w") as f:
            f.write("old sheet")
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
        r = subprocess.run([TOOL, "plot", "-o", "q.svg", self.short], cwd=self.work,
                           capture_output=True, timeout=60, preexec_fn=limit)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "beacon_tool: q.svg: " + CUT + "\n"))
        self.assertEqual(open(sheet).read(), "old sheet")
        self.assertEqual(sorted(os.listdir(self.work)), ["bin", "q.svg"], "no temporary file")

    def test_a_stop_ends_a_running_drawing_at_once(self):
        cases = [
            # rule, arguments, signal, exit status
            ("follow, SIGINT", ["--follow"], signal.SIGINT, 1),
            ("follow, SIGTERM", ["--follow"], signal.SIGTERM, 1),
            ("a plain plot ends by the signal", [], signal.SIGTERM, -signal.SIGTERM),
        ]
        pid_file = os.path.join(self.work, "gnuplot.pid")
        for rule, args, sig, status in cases:
            with self.subTest(rule):
                child = subprocess.Popen([TOOL, "plot", "-o", "q.svg"] + args + [self.short],
                                         cwd=self.work, env=self.env(sleep=pid_file),
                                         stderr=subprocess.PIPE)
                self.addCleanup(lambda: child.poll() is None and child.kill())
                deadline = time.monotonic() + 10
                while not os.path.exists(pid_file) and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(0.1)  # the stand-in sleeps
                gnuplot = int(open(pid_file).read())
                started = time.monotonic()
                child.send_signal(sig)
                err = child.communicate(timeout=10)[1].decode()
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual(child.returncode, status)
                self.assertEqual(err, "beacon_tool: q.svg: drawing stopped by %s; the output is "
                                 "left as it was\n" % sig.name)
                with self.assertRaises(ProcessLookupError, msg="no gnuplot left"):
                    os.kill(gnuplot, 0)
                self.assertEqual(sorted(os.listdir(self.work)), ["bin", "gnuplot.pid"])
                os.remove(pid_file)

    def test_links_are_written_through_to_their_target(self):
        cases = [
            # rule, link's target, the file the sheet goes to
            ("a dangling link", "new.svg", "new.svg"),
            ("a link to a sheet", "old.svg", "old.svg"),
            ("a link to a link", "hop.svg", "old.svg"),
            ("a relative target in another directory", "sub/../sub/inner.svg", "sub/inner.svg"),
        ]
        os.mkdir(os.path.join(self.work, "sub"))
        os.symlink("old.svg", os.path.join(self.work, "hop.svg"))
        for rule, target, written in cases:
            with self.subTest(rule):
                with open(os.path.join(self.work, "old.svg"), "w") as f:
                    f.write("old sheet")
                link = os.path.join(self.work, "link.svg")
                os.symlink(target, link)
                r = run(["plot", "-o", "link.svg", self.short], self.work)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(os.readlink(link), target, "the link stays a link")
                ET.parse(os.path.join(self.work, written))
                os.remove(link)
                os.remove(os.path.join(self.work, written))
                if os.path.exists(os.path.join(self.work, "old.svg")):
                    self.assertEqual(open(os.path.join(self.work, "old.svg")).read(), "old sheet")
                    os.remove(os.path.join(self.work, "old.svg"))
        self.assertEqual(sorted(os.listdir(self.work)), ["bin", "hop.svg", "sub"])

    def test_any_capture_name_gives_a_well_formed_sheet(self):
        for name in ("a]]>b.bin", "x<&y>.bin", "]]]]>>.bin", "nonchar\uffff\ufffe.bin"):
            with self.subTest(name=name):
                shutil.copy(self.short, os.path.join(self.work, name))
                r = run(["plot", "-o", "h.svg", name], self.work)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                texts = svg_texts(ET.parse(os.path.join(self.work, "h.svg")).getroot())
                shown = name.replace("\uffff", "\ufffd").replace("\ufffe", "\ufffd") + ": "
                self.assertTrue(any(t.replace("\u2060", "").startswith(shown) for t in texts),
                                texts[:3])


class Follow(StandIn, unittest.TestCase):
    def test_the_sheet_is_redrawn_after_each_beacon_and_never_seen_half_written(self):
        data = open(self.short, "rb").read()
        frames = [json.loads(line) for line in subprocess.run(
            [TOOL, "frames", self.short], capture_output=True, check=True).stdout.splitlines()]
        capture = os.path.join(self.work, "live.bin")
        sheet = os.path.join(self.work, "live.svg")
        open(capture, "wb").close()
        child = self.follow("live.bin", "live.svg")
        good, written = 0, 0
        for f in frames:
            end = f["offset"] + f["length"]
            with open(capture, "ab") as out:
                out.write(data[written:end])
            written = end
            beacon = f["command_id"] == 0x7777
            good += beacon and f["verdict"] == "ok"
            if not beacon or not good:
                continue
            deadline = time.monotonic() + 10
            counts = None
            while time.monotonic() < deadline:
                if os.path.exists(sheet):
                    counts = set(series_of(ET.parse(sheet).getroot()).values())
                    if counts == {good}:
                        break
                time.sleep(0.02)
            self.assertEqual(counts, {good}, "offset %d" % f["offset"])
        self.stop(child)
        self.assertEqual(good, 5)
        self.assertEqual(sorted(os.listdir(self.work)), ["bin", "live.bin", "live.svg"])

    def test_a_capture_already_there_is_caught_up_on_before_one_drawing(self):
        good = len(good_beacons(self.mixed))
        self.assertGreater(os.path.getsize(self.mixed), 32 * 1024, "more than one read")
        child = self.follow(self.mixed, "sheet.svg")
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(self.work, "sheet.svg")) and \
                time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.5)  # a second drawing would have begun by now
        self.stop(child)
        self.assertEqual(open(self.log).read().count("set terminal"), 1)
        sheet = ET.parse(os.path.join(self.work, "sheet.svg")).getroot()
        self.assertEqual(set(series_of(sheet).values()), {good})

    def follow(self, capture, output):
        child = subprocess.Popen([TOOL, "plot", "--follow", "-o", output, capture], cwd=self.work,
                                 env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        return child

    def stop(self, child):
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        self.assertEqual((child.returncode, out, err), (0, b"", b""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
