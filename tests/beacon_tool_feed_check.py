#!/usr/bin/env python3
"""beacon_tool telemetry --format influx: the lines written into a real
InfluxDB 1.6 through its HTTP /write (precision=s), read back through /query
and held against the JSON records of `telemetry` for the same beacons.

Run from CTest as `beacon_tool_feed_check.py CLASS` with the built programs in
BEACON_TOOL and MAKE_CAPTURE, the example capture in EXAMPLE_CAPTURE, TZ=UTC,
and the InfluxDB of the fixture in BEACON_TEST_SERVERS (test_servers.py).
Without that server the check says so on a line of its own and is skipped.
Each class writes into a database of its own, dropped at its end.

- Values: every field of every beacon that passed, with its type, and the
  timestamp, equal the JSON record's; a beacon that failed its check is left
  out; written to -o FILE the same lines.
- Texts: hostile callsigns, Header texts and station names (blanks, commas,
  equals signs, quotes, backslashes, control bytes, line feeds, Latin-1)
  arrive as the JSON record has them, control bytes as '.'.
- Verdicts: with --repair, repaired beacons carry verdict=repaired.
- Archive: telemetry --db --format influx gives the archive's beacons, with
  no station tag.
- Follow: --follow on a growing capture hands each beacon over as it comes,
  in lines a client can post batch by batch.
"""

import datetime
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import test_servers  # noqa: E402
from beacon_tool_check import frame  # noqa: E402  the independent frame encoder

TOOL = os.environ["BEACON_TOOL"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]
EXAMPLE = os.environ["EXAMPLE_CAPTURE"]
SERVER = None  # the fixture's InfluxDB, once main() has found it

# The Header texts: their offsets and widths in a beacon payload.
HEADER_TEXTS = {"header_bat": (33, 3), "header_sw": (41, 3), "header_ham": (54, 6),
                "header_sponsor": (61, 24)}
CURRENT_TIME_AT = 94


def run(args, cwd, **kw):
    r = subprocess.run([TOOL] + args, cwd=cwd, capture_output=True, **kw)
    if r.returncode != 0:
        raise AssertionError("beacon_tool %s: %d\n%s" % (args, r.returncode, r.stderr.decode()))
    return r.stdout


def json_records(args, cwd):
    return [json.loads(l) for l in run(["telemetry"] + args, cwd).decode().splitlines()]


def passed(records):
    return [r for r in records if r["verdict"] in ("ok", "repaired")]


def epoch_of(iso):
    return int(datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%SZ")
               .replace(tzinfo=datetime.timezone.utc).timestamp())


def shown(text):
    """A text as the feed carries it: control bytes and DEL as '.'."""
    return "".join("." if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)


def shown_tag(text):
    """A tag value as the feed carries it: also a closing backslash as '.'."""
    text = shown(text)
    return text[:-1] + "." if text.endswith("\\") else text


# ---- an InfluxDB database of a check's own


class Database:
    def __init__(self, name):
        self.url, self.name = SERVER["uri"], name
        self.query("DROP DATABASE %s" % name)
        self.query("CREATE DATABASE %s" % name)

    def drop(self):
        self.query("DROP DATABASE %s" % self.name)

    def query(self, q):
        params = urllib.parse.urlencode({"db": self.name, "epoch": "s", "q": q})
        with urllib.request.urlopen(self.url + "/query", data=params.encode(), timeout=30) as r:
            result = json.load(r)["results"][0]
        if "error" in result:
            raise AssertionError("%s: %s" % (q, result["error"]))
        return result

    def write(self, lines):
        """Posts lines as a client of the feed does, with precision=s."""
        url = "%s/write?db=%s&precision=s" % (self.url, self.name)
        request = urllib.request.Request(url, data=lines, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                assert r.status == 204, r.status
        except urllib.error.HTTPError as e:
            raise AssertionError("write refused: %s\n%r" % (e.read().decode(), lines))

    def points(self):
        """Every point of the measurement beacon: a dict of column to value."""
        series = self.query("SELECT * FROM beacon").get("series", [])
        return [dict(zip(s["columns"], v)) for s in series for v in s["values"]]

    def field_types(self):
        series = self.query("SHOW FIELD KEYS FROM beacon")["series"][0]
        return dict(series["values"])


# ---- hostile beacons, built the way a satellite sends them

def beacon_payload(cwd):
    """The payload of the example capture's first beacon."""
    frames = [json.loads(l) for l in run(["frames", EXAMPLE], cwd).decode().splitlines()]
    return bytes.fromhex(next(f["payload_hex"] for f in frames if f["command_id"] == 0x7777))


def hostile_beacon(payload, when, callsign, texts):
    p = bytearray(payload)
    p[CURRENT_TIME_AT:CURRENT_TIME_AT + 4] = (when & 0xFFFFFFFF).to_bytes(4, "little")
    for name, text in texts.items():
        at, width = HEADER_TEXTS[name]
        p[at:at + width] = text.ljust(width, b"\0")[:width]
    return frame(bytes(p), callsign=callsign.encode("latin-1").ljust(6))


# ---- the checks


class FeedCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="beacon-feed-")
        self.cwd = self.dir.name
        self.db = Database("feed_" + type(self).__name__.lower())

    def tearDown(self):
        self.db.drop()
        self.dir.cleanup()

    def assert_point_is_record(self, point, record, station=None):
        """Every field and tag of the point is the record's, and it has no
        other; a tag it does not carry is null in the query's columns."""
        want = {"time": epoch_of(record["cdh_current_time"]),
                "callsign": shown_tag(record["callsign"]), "station": station,
                "verdict": "repaired" if record["verdict"] == "repaired" else None}
        skip = {"offset", "verdict", "callsign", "cdh_current_time", "repaired_bits",
                "repair_rejected"}
        for name, value in record.items():
            if name not in skip:
                want[name] = shown(value) if isinstance(value, str) else value
        want = {k: v for k, v in want.items() if v not in (None, "")}
        got = {k: v for k, v in point.items() if v is not None}
        self.assertEqual(got, want)
        for name, value in want.items():  # reals bit for bit, integers as integers
            self.assertIs(type(got[name]) is bool, type(value) is bool, name)

    def assert_types_are_records(self, records):
        """Each field has the type of the records' values: a real that
        happens to be whole reads as an integer in JSON, so a field whose
        values are all whole may be either."""
        types = self.db.field_types()
        for name in types:
            kinds = {type(r[name]) for r in records}
            if kinds == {int}:
                expected = ("integer", "float")
            elif kinds <= {int, float}:
                expected = ("float",)
            else:
                self.assertEqual(len(kinds), 1, name)
                expected = ({bool: "boolean", str: "string"}[kinds.pop()],)
            self.assertIn(types[name], expected, name)


class Values(FeedCase):
    def test_every_value_of_every_beacon_that_passed(self):
        records = json_records([EXAMPLE], self.cwd)
        lines = run(["telemetry", "--format", "influx", "--station", "gs1", EXAMPLE], self.cwd)
        good = passed(records)
        self.assertLess(len(good), len(records), "the example holds a beacon that failed")
        self.assertEqual(len(lines.splitlines()), len(good))
        self.db.write(lines)
        points = {p["time"]: p for p in self.db.points()}
        self.assertEqual(len(points), len(good))
        for record in good:
            self.assert_point_is_record(points[epoch_of(record["cdh_current_time"])], record, "gs1")
        self.assert_types_are_records(good)
        run(["telemetry", "--format", "influx", "--station", "gs1", "-o", "feed.lp", EXAMPLE],
            self.cwd)
        with open(os.path.join(self.cwd, "feed.lp"), "rb") as f:
            self.assertEqual(f.read(), lines)


class Texts(FeedCase):
    HOSTILE = [
        ("A B", {"header_sponsor": b"spaces and, commas=equal"}),
        ("C,D=E", {"header_sponsor": b'say "hi" \\ bye \\'}),
        ("\\F\\", {"header_bat": b"\\", "header_sw": b"a\"b", "header_ham": b"x=1,y"}),
        ('G"H', {"header_sponsor": b"line\nfeed\r\ttab\x01\x7f"}),
        ("I\nJ\x01", {"header_sponsor": b"caf\xe9 na\xefve \xff"}),
        ("K", {"header_sponsor": b"#not a comment\\"}),
    ]

    def test_hostile_texts_arrive_as_the_record_has_them(self):
        payload = beacon_payload(self.cwd)
        capture = os.path.join(self.cwd, "hostile.bin")
        with open(capture, "wb") as f:
            for i, (callsign, texts) in enumerate(self.HOSTILE):
                f.write(b"\x00" * 3 + hostile_beacon(payload, 1765800000 + 60 * i, callsign, texts))
        records = json_records([capture], self.cwd)
        self.assertEqual([r["verdict"] for r in records], ["ok"] * len(self.HOSTILE))
        for station in ("north, hill=2 \\", "gs \"x\"\tq"):
            self.db.query("DROP SERIES FROM beacon")
            self.db.write(run(["telemetry", "--format", "influx", "--station", station, capture],
                              self.cwd))
            points = {p["time"]: p for p in self.db.points()}
            for record in records:
                self.assert_point_is_record(points[epoch_of(record["cdh_current_time"])], record,
                                            shown_tag(station))


class Verdicts(FeedCase):
    def test_repaired_beacons_carry_their_verdict(self):
        capture = os.path.join(self.cwd, "flipped.bin")
        subprocess.run([MAKE_CAPTURE, "-o", capture, "--pass", "12", "--flips", "1"], check=True,
                       capture_output=True)
        records = json_records(["--repair", capture], self.cwd)
        self.assertIn("repaired", [r["verdict"] for r in records])
        self.db.write(run(["telemetry", "--format", "influx", "--repair", capture], self.cwd))
        points = {p["time"]: p for p in self.db.points()}
        good = passed(records)
        self.assertEqual(len(points), len(good))
        for record in good:
            self.assert_point_is_record(points[epoch_of(record["cdh_current_time"])], record)
        self.assert_types_are_records(good)


class Archive(FeedCase):
    def test_the_archives_beacons_without_a_station(self):
        run(["archive", "--db", "a.sqlite", "--station", "gs1", EXAMPLE], self.cwd)
        records = json_records(["--db", "a.sqlite"], self.cwd)
        self.db.write(run(["telemetry", "--format", "influx", "--db", "a.sqlite"], self.cwd))
        points = {p["time"]: p for p in self.db.points()}
        self.assertEqual(len(points), len(records))
        for record in records:
            self.assert_point_is_record(points[epoch_of(record["cdh_current_time"])], record)


class Follow(FeedCase):
    def test_each_beacon_goes_out_as_it_comes(self):
        capture = os.path.join(self.cwd, "pass.bin")
        subprocess.run([MAKE_CAPTURE, "-o", capture + ".all", "--pass", "6"], check=True,
                       capture_output=True)
        with open(capture + ".all", "rb") as f:
            data = f.read()
        # The pass written in two halves, the first cut inside a frame.
        cut = data.index(b"\x7e\xaa\x92", len(data) // 2) + 10
        with open(capture, "wb") as f:
            f.write(data[:cut])
        tool = subprocess.Popen([TOOL, "telemetry", "--follow", "--format", "influx", capture],
                                cwd=self.cwd, stdout=subprocess.PIPE)
        try:
            first = self.read_lines(tool, data[:cut].count(b"\x7e\xaa\x92") - 1)
            self.db.write(first)
            with open(capture, "ab") as f:
                f.write(data[cut:])
            rest = self.read_lines(tool, data.count(b"\x7e\xaa\x92") - first.count(b"\n"))
            self.db.write(rest)
        finally:
            tool.send_signal(signal.SIGINT)
            self.assertEqual(tool.wait(timeout=10), 0)
        self.assertEqual(first + rest,
                         run(["telemetry", "--format", "influx", capture + ".all"], self.cwd))
        records = json_records([capture + ".all"], self.cwd)
        points = {p["time"]: p for p in self.db.points()}
        for record in records:
            self.assert_point_is_record(points[epoch_of(record["cdh_current_time"])], record)

    def read_lines(self, tool, n):
        """n lines of the running tool, each arriving while it still runs."""
        out = b""
        deadline = time.monotonic() + 20
        while out.count(b"\n") < n:
            self.assertLess(time.monotonic(), deadline, "lines held back: %r" % out)
            out += tool.stdout.readline()
        return out


def main():
    global SERVER
    if len(sys.argv) != 2:
        raise SystemExit("usage: beacon_tool_feed_check.py CLASS")
    SERVER = test_servers.server_or_skip("influxdb")
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
