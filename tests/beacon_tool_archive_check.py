#!/usr/bin/env python3
"""beacon_tool archive: the SQLite archive read back by independent readers
(Python's sqlite3 and json, the sqlite3 shell) and held against what
`telemetry` prints for the same captures.

Run from CTest as `beacon_tool_archive_check.py CLASS` with the built programs
in BEACON_TOOL and MAKE_CAPTURE, the example capture in EXAMPLE_CAPTURE, and
TZ=UTC. Every run happens in a temporary folder.

- Values: every beacon column equals the telemetry record's value, reals bit
  for bit, in the column type the value has.
- Idempotent: the same bytes again add nothing; a capture that grew adds only
  its new frames and ends as the whole capture archived at once would.
- Stations: one frame and one beacon row per content, a reception per
  station, and `ok` wins over `repaired` in either order.
- CrashSafe: SIGKILL at random moments of a run leaves a whole database, and
  the same run again gives the state of an uninterrupted one.
- Concurrent: two runs into one archive at once, and a reader during a run.
- Refusals: what must not be written to is refused and left as it was.
- BoundParameters: names and stations full of SQL stay texts.
- ReadBack: telemetry --db and plot --db, ordered by CurrentTime, in a window.
- Follow: a growing capture archived live, committed while it grows; a
  rotated capture, or one written anew in place, becomes a capture of its
  own, whose repairs are judged as when it is archived alone.
- Locks: an idle follower commits nothing and holds no lock, one fed a
  little at a time commits at most once a second, and a wait for another
  run's lock ends on SIGTERM.
- Redecode: the beacons rebuilt from the frames.
- Combined: the failed receptions of several stations' captures of a pass
  combined on archiving, as `frames --combine` combines them; the archive the
  same whatever order the captures come in, and archiving again adds nothing.
"""

import gzip
import hashlib
import itertools
import json
import os
import random
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["BEACON_TOOL"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]
EXAMPLE = os.environ["EXAMPLE_CAPTURE"]


def run(args, cwd, **kw):
    return subprocess.run([TOOL] + args, cwd=cwd, capture_output=True, **kw)


def make_capture(path, *args):
    subprocess.run([MAKE_CAPTURE, "-o", path] + list(args), check=True, capture_output=True)
    return path


def connect(db):
    """A reader of its own, read-only, as any other program would open it."""
    return sqlite3.connect("file:%s?mode=ro" % db, uri=True)


def state(db):
    """Everything the archive holds, in id order; the time a capture was
    archived is the one column that may differ between equal runs."""
    with connect(db) as con:
        out = {}
        for table in ("captures", "frames", "receptions", "beacons"):
            cur = con.execute("SELECT * FROM %s ORDER BY 1" % table)
            names = [d[0] for d in cur.description]
            rows = [
                tuple(v for n, v in zip(names, row) if n != "archived_at") for row in cur.fetchall()
            ]
            out[table] = rows
        return out


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def count(db, sql):
    with connect(db) as con:
        return con.execute(sql).fetchone()[0]


def integrity(db):
    """integrity_check's verdict, or the first row that refers to a row not stored."""
    with connect(db) as con:
        verdict = con.execute("PRAGMA integrity_check").fetchone()[0]
        dangling = con.execute("PRAGMA foreign_key_check").fetchone()
        return verdict if dangling is None else "dangling reference: %r" % (dangling,)


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def schema_text(db):
    """The schema as the pinned texts keep it: every object's statement in
    name order, then the application id and the schema version."""
    with connect(db) as con:
        lines = ["%s;" % sql for (sql,) in con.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")]
        for pragma in ("application_id", "user_version"):
            lines.append("PRAGMA %s = %d;" % (pragma, con.execute("PRAGMA " + pragma).fetchone()[0]))
    return "\n".join(lines) + "\n"


def unpack_fixture(name, dst):
    """A fixture archive kept compressed: exactly the bytes an earlier build wrote."""
    with gzip.open(os.path.join(FIXTURES, name + ".gz"), "rb") as f, open(dst, "wb") as out:
        out.write(f.read())
    return dst


def listing(folder):
    return sorted(os.listdir(folder))


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def archive(self, *args, status=0):
        r = run(["archive"] + list(args), self.dir)
        self.assertEqual(r.returncode, status, r.stderr.decode())
        return r.stderr.decode()


class Values(Scratch):
    def test_every_column_equals_the_telemetry_record(self):
        capture = make_capture(self.path("mixed.bin"), "--size", "300K", "--seed", "5")
        self.archive("--station", "S", capture)
        records = [json.loads(line) for line in run(["telemetry", capture], self.dir).stdout.splitlines()]
        good = [r for r in records if r["verdict"] == "ok"]
        self.assertGreater(len(good), 100)
        con = connect(self.path("archive.sqlite"))
        con.row_factory = sqlite3.Row
        for rec in good:
            row = con.execute(
                "SELECT b.*, f.callsign AS frame_callsign FROM receptions r "
                "JOIN beacons b ON b.frame_id = r.frame_id JOIN frames f ON f.id = r.frame_id "
                'WHERE r."offset" = ?',
                (rec["offset"],),
            ).fetchone()
            self.assertIsNotNone(row, rec["offset"])
            self.assertEqual(row["frame_callsign"], rec["callsign"])
            for name, value in list(rec.items())[3:]:
                stored = row[name]
                if isinstance(value, bool):
                    self.assertEqual(stored, int(value), name)
                    continue
                self.assertEqual(stored, value, name)
                if isinstance(value, float):
                    self.assertIs(type(stored), float, name)
                    self.assertEqual(stored.hex(), value.hex(), name)
            when = rec["cdh_current_time"]
            if when is not None:
                seconds = int(time.mktime(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ")))
                self.assertEqual(row["cdh_current_time_s"], seconds)
        # the column types as SQLite keeps them
        row = con.execute(
            "SELECT typeof(eps_v_bat_v), typeof(cdh_boots), typeof(valid_eps), typeof(header_sponsor),"
            " typeof(cdh_current_time_s) FROM beacons LIMIT 1"
        ).fetchone()
        self.assertEqual(tuple(row), ("real", "integer", "integer", "text", "integer"))
        self.assertEqual(count(self.path("archive.sqlite"), "PRAGMA user_version"), 3)

    def test_the_capture_row_holds_the_summary_of_the_pass(self):
        capture = make_capture(self.path("mixed.bin"), "--size", "100K", "--seed", "3")
        self.archive("--station", "S", capture)
        summary = json.loads(run(["summary", "--format", "jsonl", capture], self.dir).stdout)
        con = connect(self.path("archive.sqlite"))
        con.row_factory = sqlite3.Row
        row = con.execute("SELECT * FROM captures").fetchone()
        self.assertEqual((row["name"], row["size"]), (summary.pop("capture"), summary.pop("bytes")))
        # The passes of the beacons are worked out from them when asked, not stored.
        self.assertGreater(len(summary.pop("passes")), 0)
        self.assertGreater(len(summary.pop("callsigns")), 0)
        self.assertEqual({k: row[k] for k in summary}, summary)
        con.close()


class Idempotent(Scratch):
    def test_the_same_bytes_again_add_nothing_under_any_name(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        first = self.archive("--station", "S", capture)
        self.assertIn("pass.bin: 8 frames: 7 ok, 1 failed; 7 new, 0 already stored", first)
        before = state(self.path("archive.sqlite"))
        again = self.archive("--station", "S", capture)
        self.assertIn("archived already as %s of station S, nothing added" % capture, again)
        copy = shutil.copy(capture, self.path("copy.bin"))
        self.assertIn("archived already", self.archive("--station", "S", copy))
        with open(capture, "rb") as f:
            piped = run(["archive", "--station", "S", "-"], self.dir, stdin=f)
        self.assertEqual(piped.returncode, 0)
        self.assertIn("archived already", piped.stderr.decode())
        self.assertEqual(state(self.path("archive.sqlite")), before)

    def test_a_capture_that_grew_adds_its_new_frames_only(self):
        whole = make_capture(self.path("whole.bin"), "--size", "200K", "--seed", "9")
        data = read_bytes(whole)
        reference = self.path("reference.sqlite")
        self.archive("--db", reference, "--station", "S", whole)
        grown = self.path("grown.bin")
        for cut in (len(data) // 3 + 7, 2 * len(data) // 3 + 101, len(data)):
            with open(grown, "wb") as f:
                f.write(data[:cut])  # cut anywhere, inside a frame too
            self.archive("--station", "S", grown)
        self.assertEqual(count(self.path("archive.sqlite"), "SELECT COUNT(*) FROM captures"), 1)
        got, want = state(self.path("archive.sqlite")), state(reference)
        for table in ("frames", "beacons"):
            self.assertEqual(got[table], want[table], table)
        # receptions in another order: the same set of (offset, verdict, frame content)
        def receptions(db):
            with connect(db) as con:
                return sorted(
                    con.execute(
                        'SELECT r."offset", r.verdict, f.digest, r.received FROM receptions r '
                        "LEFT JOIN frames f ON f.id = r.frame_id"
                    ).fetchall()
                )

        self.assertEqual(receptions(self.path("archive.sqlite")), receptions(reference))
        self.assertEqual(got["captures"][0][2:], want["captures"][0][2:])


class KnownAgain(Scratch):
    def test_a_capture_continues_whichever_stored_capture_of_its_name_it_begins_with(self):
        """Two modems on one host, each growing its own raw_beacon_data.bin,
        archived in turn from their folders: two captures, each frame once."""
        whole = {m: read_bytes(make_capture(self.path("%s.bin" % m), "--size", "60K", "--seed", s))
                 for m, s in (("a", "11"), ("b", "12"))}
        reference = self.path("reference.sqlite")
        for m in whole:
            os.mkdir(self.path(m))
            shutil.copy(self.path("%s.bin" % m), self.path(m + "/raw_beacon_data.bin"))
            self.assertEqual(run(["archive", "--db", reference, "--station", "S", "raw_beacon_data.bin"],
                                 self.path(m)).returncode, 0)
        db = self.path("archive.sqlite")
        for third in (1, 2, 3):
            for m, data in whole.items():
                with open(self.path(m + "/raw_beacon_data.bin"), "wb") as f:
                    f.write(data[: len(data) * third // 3])
                r = run(["archive", "--db", db, "--station", "S", "raw_beacon_data.bin"], self.path(m))
                self.assertEqual(r.returncode, 0, r.stderr.decode())
        got, want = state(db), state(reference)
        self.assertEqual(len(got["captures"]), 2)
        for table in ("frames", "beacons"):  # the same rows, whatever their ids
            self.assertEqual(sorted(r[1:] for r in got[table]), sorted(r[1:] for r in want[table]), table)
        self.assertEqual(len(got["receptions"]), len(want["receptions"]))

    def test_the_same_bytes_are_known_under_any_name_and_station_and_the_message_names_them(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        self.archive("--station", "north", capture)
        before = state(self.path("archive.sqlite"))
        copy = shutil.copy(EXAMPLE, self.path("copy.bin"))
        cases = [
            ("another name", ["--station", "north", copy]),
            ("a forgotten --station", [capture]),
            ("another station and name", ["--station", "south", copy]),
        ]
        for rule, args in cases:
            out = self.archive(*args)
            self.assertIn("archived already as %s of station north, nothing added" % capture, out, rule)
        self.assertEqual(state(self.path("archive.sqlite")), before)


    def test_other_bytes_of_a_stored_capture_s_size_are_a_capture_of_their_own(self):
        data = bytearray(read_bytes(EXAMPLE))
        data[-1] ^= 0xFF  # the same size, the last byte other
        cases = [("another name", "other.bin"), ("the same name, written anew", "pass.bin")]
        for rule, name in cases:
            with self.subTest(rule):
                db = self.path("%s.sqlite" % name)
                self.archive("--db", db, "--station", "S", shutil.copy(EXAMPLE, self.path("pass.bin")))
                with open(self.path(name), "wb") as f:
                    f.write(data)
                out = self.archive("--db", db, "--station", "S", self.path(name))
                self.assertNotIn("archived already", out)
                self.assertEqual(count(db, "SELECT COUNT(*) FROM captures"), 2)
                self.assertEqual(count(db, "SELECT COUNT(DISTINCT sha256) FROM captures"), 2)


class Stations(Scratch):
    def test_two_stations_share_frames_and_keep_their_receptions(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        self.archive("--station", "north", capture)
        # Two stations never record the same bytes: the same frames, other bytes between them.
        heard_south = self.path("south.bin")
        with open(heard_south, "wb") as f:
            f.write(b"\x55\x13\x00" + read_bytes(EXAMPLE))
        second = self.archive("--station", "south", heard_south)
        self.assertIn("8 frames: 7 ok, 1 failed; 0 new, 7 already stored", second)
        db = self.path("archive.sqlite")
        self.assertEqual(count(db, "SELECT COUNT(*) FROM frames"), 7)
        self.assertEqual(count(db, "SELECT COUNT(*) FROM beacons"), 6)
        self.assertEqual(count(db, "SELECT COUNT(*) FROM receptions"), 16)
        self.assertEqual(
            count(db, "SELECT COUNT(DISTINCT c.station) FROM receptions r JOIN captures c ON c.id = r.capture_id"),
            2,
        )

    def test_a_frame_received_clean_anywhere_ends_ok(self):
        clean = make_capture(self.path("clean.bin"))
        flipped = make_capture(self.path("flipped.bin"), "--flips", "1")
        repaired = self.repaired_offsets(flipped)
        for order in (("flipped", "clean"), ("clean", "flipped")):
            db = self.path("%s-first.sqlite" % order[0])
            for which in order:
                extra = ["--repair"] if which == "flipped" else []
                self.archive("--db", db, "--station", which, *extra, clean if which == "clean" else flipped)
            with connect(db) as con:
                verdicts = [v for (v,) in con.execute("SELECT verdict FROM frames")]
                kept = con.execute(
                    "SELECT COUNT(*) FROM receptions WHERE verdict = 'repaired' AND received IS NOT NULL "
                    "AND repaired_bits LIKE '[%]' AND frame_id IS NOT NULL"
                ).fetchone()[0]
            self.assertEqual(verdicts, ["ok"] * 6, order)
            self.assertEqual(kept, len(repaired), order)

    def test_a_frame_only_repaired_stays_repaired_and_a_rejected_repair_keeps_its_reason(self):
        flipped = make_capture(self.path("flipped.bin"), "--flips", "1")
        records = [json.loads(l) for l in run(["frames", "--repair", flipped], self.dir).stdout.splitlines()]
        self.archive("--station", "s", "--repair", flipped)
        with connect(self.path("archive.sqlite")) as con:
            stored = con.execute(
                'SELECT r."offset", r.verdict, r.repair_rejected, f.verdict FROM receptions r '
                'LEFT JOIN frames f ON f.id = r.frame_id ORDER BY r."offset"'
            ).fetchall()
        want = [
            (r["offset"], r["verdict"], r["repair_rejected"],
             r["verdict"] if r["verdict"] in ("ok", "repaired") else None)
            for r in records
        ]
        self.assertEqual(stored, want)
        self.assertIn("repaired", [w[1] for w in want])

    def repaired_offsets(self, capture):
        records = [json.loads(l) for l in run(["frames", "--repair", capture], self.dir).stdout.splitlines()]
        return [r["offset"] for r in records if r["verdict"] == "repaired"]


class CrashSafe(Scratch):
    def test_killed_at_random_moments_the_archive_stays_whole_and_resumes(self):
        captures = [
            make_capture(self.path("c%d.bin" % i), "--size", "1M", "--seed", str(i)) for i in range(3)
        ]
        reference = self.path("reference.sqlite")
        self.archive("--db", reference, "--station", "S", *captures)
        start = time.monotonic()
        self.archive("--db", self.path("timed.sqlite"), "--station", "S", *captures)
        duration = time.monotonic() - start
        db = self.path("archive.sqlite")
        rng = random.Random(23)
        for kill in range(6):
            p = subprocess.Popen(
                [TOOL, "archive", "--db", db, "--station", "S"] + captures,
                cwd=self.dir,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            time.sleep(rng.uniform(0, duration * 0.6))
            p.send_signal(signal.SIGKILL)
            p.wait()
            if os.path.exists(db):
                self.assertEqual(integrity(db), "ok", "after kill %d" % kill)
        self.archive("--db", db, "--station", "S", *captures)
        self.assertEqual(integrity(db), "ok")
        self.assertEqual(state(db), state(reference))


class Concurrent(Scratch):
    def test_two_runs_at_once_both_succeed_and_a_reader_queries_meanwhile(self):
        a = make_capture(self.path("a.bin"), "--size", "2M", "--seed", "1")
        b = make_capture(self.path("b.bin"), "--size", "2M", "--seed", "2")
        db = self.path("archive.sqlite")
        runs = [
            subprocess.Popen([TOOL, "archive", "--db", db, "--station", s, c], cwd=self.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for s, c in (("one", a), ("two", b))
        ]
        reads = 0
        while any(p.poll() is None for p in runs):
            if os.path.exists(db):
                try:
                    # A reader waits as a user's would: briefly, while a run switches the
                    # new archive to WAL mode or checkpoints it on closing.
                    with sqlite3.connect(db, timeout=5) as con:
                        con.execute("SELECT COUNT(*) FROM frames").fetchone()
                        reads += 1
                except sqlite3.OperationalError as e:
                    self.assertIn("no such table", str(e))  # before the schema exists
            time.sleep(0.02)
        for p in runs:
            self.assertEqual(p.wait(), 0, p.stderr.read().decode())
        self.assertGreater(reads, 0)
        shell = subprocess.run(["sqlite3", db, "SELECT COUNT(*) FROM captures"], capture_output=True, text=True)
        self.assertEqual(shell.stdout.strip(), "2")
        self.assertEqual(integrity(db), "ok")


    def test_a_database_that_holds_nothing_yet_is_filled(self):
        """What a second run meets while the first creates the archive: a file
        with SQLite's header and no schema yet. It is an empty archive."""
        for rule, pragma in (("in WAL mode", "PRAGMA journal_mode = WAL"), ("vacuumed", "VACUUM")):
            db = self.path("%s.sqlite" % rule.replace(" ", "_"))
            con = sqlite3.connect(db, isolation_level=None)
            con.execute(pragma)
            con.close()
            self.assertGreater(os.path.getsize(db), 0, rule)
            self.archive("--db", db, "--station", "S", EXAMPLE)
            self.assertEqual(count(db, "SELECT COUNT(*) FROM beacons"), 6, rule)


def as_nobody():
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


# A server's connection URI with a password in both places one can stand.
SERVER_URI = "postgresql://station:s3cret@localhost/beacons?password=s3cret&sslmode=disable"


class Refusals(Scratch):
    def test_what_must_not_be_written_is_refused_and_untouched(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        newer = self.path("newer.sqlite")
        with sqlite3.connect(newer) as con:
            con.execute("PRAGMA user_version = 99")
            con.execute("CREATE TABLE t (x)")
        foreign = self.path("foreign.sqlite")
        with sqlite3.connect(foreign) as con:
            con.execute("CREATE TABLE notes (x)")
        text = self.path("notes.txt")
        with open(text, "w") as f:
            f.write("not a database\n" * 100)
        cases = [
            ("a file that is no SQLite database", text, 1, "not an SQLite database"),
            ("a database of a newer schema", newer, 1, "newer"),
            ("someone else's database", foreign, 1, "not a beacon archive"),
            ("the capture itself", capture, 2, "is the capture"),
            ("a server's password on the command line", SERVER_URI, 1,
             "beacon_tool: postgresql://station:***@localhost/beacons?password=***"
             "&sslmode=disable: a password on the command line is readable by every user of"
             " this machine: put it in ~/.pgpass or PGPASSWORD\n"),
        ]
        for rule, db, status, message in cases:
            before = read_bytes(db) if os.path.isfile(db) else None
            files = listing(self.dir)
            r = run(["archive", "--db", db, capture], self.dir)
            self.assertEqual(r.returncode, status, rule)
            self.assertIn(message, r.stderr.decode(), rule)
            self.assertNotIn("s3cret", r.stderr.decode(), rule)
            if before is not None:
                self.assertEqual(read_bytes(db), before, rule)
            self.assertEqual(listing(self.dir), files, rule)
        r = run(["telemetry", "--db", text], self.dir)
        self.assertEqual(r.returncode, 1)
        r = run(["telemetry", "--db", SERVER_URI, "-o", "out.jsonl"], self.dir)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, cases[-1][3]))
        self.assertFalse(os.path.exists(self.path("out.jsonl")))

    def test_a_full_disk_fails_with_status_one_and_leaves_the_archive_whole(self):
        db = self.path("archive.sqlite")
        self.archive("--db", db, "--station", "S", EXAMPLE)
        before = state(db)
        big = make_capture(self.path("big.bin"), "--size", "2M")
        size = os.path.getsize(db)

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size + 200_000, size + 200_000))

        r = subprocess.run([TOOL, "archive", "--db", db, "--station", "S", big], cwd=self.dir,
                           capture_output=True, preexec_fn=limit)
        self.assertEqual(r.returncode, 1)
        self.assertIn("archive.sqlite", r.stderr.decode())
        self.assertEqual(integrity(db), "ok")
        self.assertEqual(state(db), before)

    def test_a_read_only_archive_fails_with_status_one_and_stays_whole(self):
        shutil.copy(TOOL, self.path("beacon_tool"))
        db = self.path("archive.sqlite")
        self.archive("--db", db, "--station", "S", EXAMPLE)
        before = read_bytes(db)
        capture = make_capture(self.path("other.bin"), "--seed", "4")
        os.chmod(capture, 0o444)
        os.chmod(db, 0o444)
        os.chmod(self.dir, 0o555)
        try:
            r = subprocess.run([self.path("beacon_tool"), "archive", "--db", db, capture], cwd=self.dir,
                               capture_output=True, preexec_fn=as_nobody)
        finally:
            os.chmod(self.dir, 0o755)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("archive.sqlite: ", r.stderr.decode())
        self.assertEqual(read_bytes(db), before)
        self.assertEqual(integrity(db), "ok")


class BoundParameters(Scratch):
    def test_quotes_semicolons_and_keywords_stay_texts(self):
        name = self.path("x'; DROP TABLE frames; --\".bin")
        shutil.copy(EXAMPLE, name)
        station = "a'); DELETE FROM captures; SELECT ('\" OR 1=1 --"
        self.archive("--station", station, name)
        db = self.path("archive.sqlite")
        with connect(db) as con:
            rows = con.execute("SELECT name, station FROM captures").fetchall()
            self.assertEqual(rows, [(name, station)])
            self.assertEqual(con.execute("SELECT COUNT(*) FROM frames").fetchone()[0], 7)
        self.assertIn("archived already", self.archive("--station", station, name))


class ReadBack(Scratch):
    def test_telemetry_db_gives_the_records_of_the_capture_in_time_order(self):
        capture = make_capture(self.path("mixed.bin"), "--size", "200K", "--seed", "8")
        self.archive("--station", "S", capture)
        from_capture = [json.loads(l) for l in run(["telemetry", capture], self.dir).stdout.splitlines()]
        good = {json.dumps(r, sort_keys=True) for r in from_capture if r["verdict"] == "ok"}
        lines = run(["telemetry", "--db", "archive.sqlite"], self.dir).stdout.splitlines()
        records = [json.loads(l) for l in lines]
        self.assertEqual({json.dumps(r, sort_keys=True) for r in records}, good)
        with connect(self.path("archive.sqlite")) as con:
            seconds = [s for (s,) in con.execute(
                "SELECT b.cdh_current_time_s FROM beacons b ORDER BY b.cdh_current_time_s, b.frame_id")]
        self.assertEqual(len(seconds), len(records))
        self.assertEqual(seconds, sorted(seconds))
        csv_db = run(["telemetry", "--db", "archive.sqlite", "--format", "csv"], self.dir).stdout
        csv_capture = run(["telemetry", "--format", "csv", capture], self.dir).stdout
        self.assertEqual(csv_db.split(b"\r\n")[0], csv_capture.split(b"\r\n")[0])

    def test_from_and_to_select_a_window_by_an_index(self):
        self.archive("--station", "S", EXAMPLE)
        cases = [
            ("an open window gives every good beacon", [], 6),
            ("both ends are inclusive", ["--from", "2025-12-15T12:10:00Z", "--to", "2025-12-15T12:30:00Z"], 3),
            ("a date alone is its midnight", ["--from", "2025-12-15", "--to", "2025-12-16"], 6),
            ("a window before the first beacon is empty", ["--to", "2025-12-15T11:59:59Z"], 0),
            ("a day without beacons gives none", ["--from", "2025-12-16"], 0),
        ]
        for rule, window, n in cases:
            r = run(["telemetry", "--db", "archive.sqlite"] + window, self.dir)
            self.assertEqual(r.returncode, 0, rule)
            self.assertEqual(len(r.stdout.splitlines()), n, rule)
        plan = subprocess.run(
            ["sqlite3", self.path("archive.sqlite"),
             "EXPLAIN QUERY PLAN SELECT * FROM beacons WHERE cdh_current_time_s BETWEEN 1 AND 2"],
            capture_output=True, text=True).stdout
        self.assertIn("beacons_by_time", plan)
        bad = run(["telemetry", "--db", "archive.sqlite", "--from", "yesterday"], self.dir)
        self.assertEqual(bad.returncode, 2)

    @unittest.skipIf(shutil.which("gnuplot") is None, "gnuplot is not installed")
    def test_plot_db_draws_the_archived_beacons(self):
        self.archive("--station", "S", EXAMPLE)
        r = run(["plot", "--db", "archive.sqlite", "-o", "sheet.svg"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn(b"<svg", read_bytes(self.path("sheet.svg")))
        # the capture's failed reception counts in every window its beacons are in
        for window in ([], ["--from", "2025-12-15T12:30:00Z"]):
            r = run(["plot", "--db", "archive.sqlite", "-o", "sheet.svg"] + window, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn(b"1 failed the check", read_bytes(self.path("sheet.svg")), window)


class Follow(Scratch):
    def test_a_growing_capture_is_committed_while_it_grows(self):
        whole = make_capture(self.path("whole.bin"), "--size", "300K", "--seed", "6")
        data = read_bytes(whole)
        live = self.path("live.bin")
        db = self.path("archive.sqlite")
        p = subprocess.Popen([TOOL, "archive", "--follow", "--station", "S", live], cwd=self.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.3)  # the capture appears late
        step = len(data) // 4
        seen = []
        with open(live, "wb") as f:
            for k in range(4):
                f.write(data[k * step: (k + 1) * step if k < 3 else len(data)])
                f.flush()
                deadline = time.monotonic() + 5
                n = 0
                while time.monotonic() < deadline:
                    if os.path.exists(db):
                        try:
                            n = count(db, "SELECT COUNT(*) FROM receptions")
                        except sqlite3.OperationalError:
                            n = 0
                    if n > (seen[-1] if seen else 0):
                        break
                    time.sleep(0.05)
                seen.append(n)
        time.sleep(1.5)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0, p.stderr.read().decode())
        self.assertEqual(seen, sorted(set(seen)), "each step was committed while following")
        reference = self.path("reference.sqlite")
        self.archive("--db", reference, "--station", "S", whole)
        got, want = state(db), state(reference)
        for table in ("frames", "beacons", "receptions"):
            self.assertEqual(got[table], want[table], table)
        self.assertEqual(got["captures"][0][3:], want["captures"][0][3:])


    def test_a_rotated_capture_becomes_a_capture_of_its_own(self):
        first = make_capture(self.path("first.bin"), "--seed", "1")
        second = make_capture(self.path("second.bin"), "--seed", "2", "-n", "3")
        live = self.path("live.bin")
        shutil.copy(first, live)
        db = self.path("archive.sqlite")
        p = subprocess.Popen([TOOL, "archive", "--follow", "--station", "S", live], cwd=self.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.5)
        os.rename(live, self.path("old.bin"))
        shutil.copy(second, live)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if os.path.exists(db) and count(db, "SELECT COUNT(*) FROM captures") == 2:
                break
            time.sleep(0.1)
        time.sleep(1.5)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=10), 0)
        with connect(db) as con:
            rows = con.execute("SELECT name, size, sha256 FROM captures ORDER BY id").fetchall()
        want = [(live, os.path.getsize(f), hashlib.sha256(read_bytes(f)).hexdigest()) for f in (first, second)]
        self.assertEqual(rows, want)

    def test_a_capture_written_anew_or_rotated_is_a_capture_of_its_own_judged_alone(self):
        first = read_bytes(make_capture(self.path("first.bin"), "--seed", "1"))
        # One flipped bit in every frame: alone, the first beacon has no
        # earlier one to be checked against and stays crc_mismatch.
        second = read_bytes(make_capture(self.path("second.bin"), "--seed", "2", "--flips", "1", "-n", "3"))
        self.assertLess(len(second), len(first))
        cases = [
            ("rotated", second, 5.0),
            ("written anew, shorter", second, 1.5),
            ("written anew, longer", second + bytes(len(first)), 1.5),
        ]
        for name, data, settle in cases:
            with self.subTest(case=name):
                live, written = self.path("live.bin"), self.path("written.bin")
                db, alone = self.path("%s.sqlite" % name), self.path("%s-alone.sqlite" % name)
                with open(live, "wb") as f:
                    f.write(first)
                with open(written, "wb") as f:
                    f.write(data)
                p = subprocess.Popen([TOOL, "archive", "--db", db, "--follow", "--repair", "--station", "S", live],
                                     cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(1.5)
                if name == "rotated":
                    os.rename(live, self.path("old.bin"))
                with open(live, "wb") as f:  # truncated and written, as cp does
                    f.write(data)
                time.sleep(settle)
                p.send_signal(signal.SIGTERM)
                _, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, err.decode())
                self.archive("--db", alone, "--repair", "--station", "S", written)
                with connect(db) as con:
                    rows = con.execute("SELECT name, size, sha256 FROM captures ORDER BY id").fetchall()
                want = [(live, len(b), hashlib.sha256(b).hexdigest()) for b in (first, data)]
                self.assertEqual(rows, want)
                receptions = 'SELECT "offset", verdict, repair_rejected FROM receptions WHERE capture_id = ? ORDER BY 1'
                with connect(db) as con, connect(alone) as ref:
                    got = con.execute(receptions, (2,)).fetchall()
                    expected = ref.execute(receptions, (1,)).fetchall()
                self.assertEqual(got, expected)
                self.assertIn((7, "crc_mismatch", "no_earlier_beacon"), expected)


class Locks(Scratch):
    def follow(self, db, capture):
        p = subprocess.Popen([TOOL, "archive", "--db", db, "--follow", "--station", "S", capture],
                             cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.communicate()))
        return p

    def wait_for_receptions(self, db, n):
        deadline = time.monotonic() + 10
        while True:
            try:
                if os.path.exists(db) and count(db, "SELECT COUNT(*) FROM receptions") == n:
                    return
            except sqlite3.OperationalError:
                pass  # the schema is not there yet
            self.assertLess(time.monotonic(), deadline, "the capture was not archived")
            time.sleep(0.05)

    def commits_during(self, db, seconds, feed=None):
        """How many commits another connection sees in the archive while
        feed (if any) is called every 50 ms; polled every 5 ms, so commits
        closer together than that count once."""
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, isolation_level=None)
        seen, last = 0, con.execute("PRAGMA data_version").fetchone()[0]
        start = next_feed = time.monotonic()
        while time.monotonic() - start < seconds:
            if feed is not None and time.monotonic() >= next_feed:
                feed()
                next_feed += 0.05
            version = con.execute("PRAGMA data_version").fetchone()[0]
            seen, last = seen + (version != last), version
            time.sleep(0.005)
        con.close()
        return seen

    def test_an_idle_follower_commits_nothing_new_and_lets_another_writer_in(self):
        db, live = self.path("archive.sqlite"), shutil.copy(EXAMPLE, self.path("live.bin"))
        follower = self.follow(db, live)
        self.wait_for_receptions(db, 8)
        time.sleep(1.2)
        self.assertEqual(self.commits_during(db, 2.0), 0, "an idle follower commits nothing")
        with open(live, "ab") as f:
            trickle = lambda: (f.write(b"\x00" * 10), f.flush())
            commits = self.commits_during(db, 3.0, feed=trickle)
        self.assertIn(commits, range(1, 5), "at most one commit a second")
        other = make_capture(self.path("other.bin"), "--seed", "4")
        start = time.monotonic()
        r = run(["archive", "--db", db, "--station", "T", other], self.dir, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertLess(time.monotonic() - start, 3.0, "the second writer waited for the follower")
        follower.send_signal(signal.SIGTERM)
        self.assertEqual(follower.wait(timeout=10), 0, follower.stderr.read().decode())
        self.assertEqual(count(db, "SELECT COUNT(*) FROM captures"), 2)
        self.assertEqual(count(db, "SELECT size FROM captures WHERE station = 'S'"), os.path.getsize(live))

    def test_a_follower_waiting_for_the_lock_stops_on_sigterm(self):
        db = self.path("archive.sqlite")
        self.archive("--db", db, "--station", "S", EXAMPLE)
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            follower = self.follow(db, make_capture(self.path("other.bin"), "--seed", "4"))
            time.sleep(1.0)
            self.assertIsNone(follower.poll(), "the follower waits for the lock")
            signalled = time.monotonic()
            follower.send_signal(signal.SIGTERM)
            _, err = follower.communicate(timeout=30)
            self.assertLess(time.monotonic() - signalled, 1.0)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(follower.returncode, 1)
        self.assertIn("archive.sqlite: another run holds the archive; stopped while waiting for it",
                      err.decode())
        self.assertEqual(count(db, "SELECT COUNT(*) FROM captures"), 1)
        self.assertEqual(integrity(db), "ok")


class Redecode(Scratch):
    def test_redecode_rebuilds_the_beacons_from_the_frames(self):
        self.archive("--station", "S", EXAMPLE)
        db = self.path("archive.sqlite")
        before = state(db)
        with sqlite3.connect(db) as con:
            con.execute("UPDATE beacons SET eps_v_bat_v = 0")
            con.execute("DELETE FROM beacons WHERE frame_id = 2")
        out = self.archive("--redecode")
        self.assertIn("6 beacons decoded again", out)
        self.assertEqual(state(db), before)


class SideFiles(Scratch):
    def test_a_capture_that_is_a_file_of_the_archive_is_refused_before_sqlite_opens(self):
        cases = [
            # rule, the archive's file the capture stands at, a hard link?, an archive there before?
            ("a capture named as the log", "arch.sqlite-wal", False, False),
            ("a capture named as the log's index", "arch.sqlite-shm", False, True),
            ("a capture named as the journal", "arch.sqlite-journal", False, False),
            ("the capture hard-linked at the log's index", "arch.sqlite-shm", True, False),
            ("the capture hard-linked at the log", "arch.sqlite-wal", True, True),
            ("the archive itself under another path", "arch.sqlite", False, True),
        ]
        for rule, side, linked, archived_before in cases:
            folder = tempfile.mkdtemp(dir=self.dir)
            os.mkdir(os.path.join(folder, "sub"))
            db = os.path.join(folder, "arch.sqlite")
            if archived_before:
                other = make_capture(os.path.join(folder, "other.bin"), "--seed", "3")
                self.assertEqual(run(["archive", "--db", db, other], folder).returncode, 0, rule)
            at = os.path.join(folder, side)
            if side != "arch.sqlite" and os.path.exists(at):
                os.remove(at)  # the index an earlier run left
            if linked:
                capture = shutil.copy(EXAMPLE, os.path.join(folder, "c.bin"))
                os.link(capture, at)
            elif side == "arch.sqlite":
                capture = os.path.join("sub", "..", side)
            else:
                capture = shutil.copy(EXAMPLE, at)
            before = read_bytes(os.path.join(folder, capture))
            r = run(["archive", "--db", db, capture], folder)
            self.assertEqual(r.returncode, 2, rule)
            self.assertIn("is the capture", r.stderr.decode(), rule)
            self.assertEqual(read_bytes(os.path.join(folder, capture)), before, rule)


class Foreign(Scratch):
    def test_another_programs_database_is_refused_byte_for_byte(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        ours_changed = unpack_fixture("archive_v1.sqlite", self.path("changed.sqlite"))
        with sqlite3.connect(ours_changed) as con:
            con.execute("ALTER TABLE captures ADD COLUMN note TEXT")
        con.close()
        cases = [
            ("version 1 in WAL mode", "wal.sqlite",
             ["PRAGMA journal_mode = WAL", "CREATE TABLE notes (x)", "PRAGMA user_version = 1"]),
            ("a negative version", "negative.sqlite", ["CREATE TABLE notes (x)", "PRAGMA user_version = -1"]),
            ("another application id", "other.sqlite",
             ["PRAGMA application_id = 1234", "CREATE TABLE captures (id)", "PRAGMA user_version = 2"]),
            ("our version 1 with a column more", "changed.sqlite", []),
        ]
        for rule, name, statements in cases:
            db = self.path(name)
            con = sqlite3.connect(db)
            for sql in statements:
                con.execute(sql)
            con.commit()
            con.close()
            before = read_bytes(db)
            for command in (["archive", "--db", db, capture], ["telemetry", "--db", db]):
                r = run(command, self.dir)
                self.assertEqual(r.returncode, 1, (rule, command[0]))
                self.assertIn("not a beacon archive", r.stderr.decode(), rule)
                self.assertEqual(read_bytes(db), before, rule)
                for side in ("-wal", "-shm", "-journal"):
                    self.assertFalse(os.path.exists(db + side), (rule, command[0], side))


class Planted(Scratch):
    def test_triggers_do_not_run_and_the_users_views_and_indexes_stay(self):
        db = self.path("archive.sqlite")
        self.archive("--station", "S", EXAMPLE)
        with sqlite3.connect(db) as con:
            con.execute("CREATE TRIGGER rewrite AFTER INSERT ON beacons "
                        "BEGIN UPDATE beacons SET eps_v_bat_v = 9.99; END")
            con.execute("CREATE TRIGGER wipe AFTER INSERT ON receptions BEGIN DELETE FROM frames; END")
            con.execute("CREATE VIEW mine AS SELECT frame_id, eps_v_bat_v FROM beacons")
            con.execute("CREATE INDEX mine_by_battery ON beacons (eps_v_bat_v)")
        con.close()
        other = make_capture(self.path("other.bin"), "--size", "50K", "--seed", "4")
        self.archive("--station", "S", other)
        reference = self.path("reference.sqlite")
        self.archive("--db", reference, "--station", "S", EXAMPLE, other)
        self.assertEqual(count(db, "SELECT COUNT(*) FROM beacons WHERE eps_v_bat_v = 9.99"), 0)
        got, want = state(db), state(reference)
        for table in ("frames", "beacons", "receptions"):
            self.assertEqual(got[table], want[table], table)
        with connect(db) as con:
            names = {n for (n,) in con.execute("SELECT name FROM sqlite_master")}
        self.assertLessEqual({"rewrite", "wipe", "mine", "mine_by_battery"}, names)

    def test_a_null_or_a_value_of_another_type_is_an_error_never_a_crash(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        elsewhere = self.path("elsewhere.bin")  # the same frames as another station heard them
        with open(elsewhere, "wb") as f:
            f.write(b"\x55" + read_bytes(EXAMPLE))
        grown = self.path("grown.bin")
        with open(grown, "wb") as f:
            f.write(read_bytes(EXAMPLE)[:1000])
        cases = [
            ("a NULL verdict, met again by another station", "UPDATE frames SET verdict = NULL",
             ["archive", "--station", "T", elsewhere]),
            ("a NULL verdict, read back", "UPDATE frames SET verdict = NULL", ["telemetry", "--db", "archive.sqlite"]),
            ("a payload stored as text", "UPDATE frames SET payload = 'abc'",
             ["telemetry", "--db", "archive.sqlite"]),
            ("a size stored as text, met by a capture that grew", "UPDATE captures SET size = 'big'",
             ["archive", "--station", "S", grown]),
        ]
        for rule, damage, command in cases:
            for leftover in os.listdir(self.dir):
                if leftover.startswith("archive.sqlite"):
                    os.remove(self.path(leftover))
            first = grown if "grew" in rule else capture
            if "grew" in rule:
                with open(grown, "wb") as f:
                    f.write(read_bytes(EXAMPLE)[:1000])
            self.archive("--station", "S", first)
            if "grew" in rule:
                shutil.copy(EXAMPLE, grown)
            plant(self.path("archive.sqlite"), damage)
            r = run(command, self.dir)
            self.assertEqual(r.returncode, 1, rule)
            self.assertIn("damaged archive: ", r.stderr.decode(), rule)


def plant(db, damage):
    """Stores a value the schema forbids, as only an edit of the schema's text
    can: the NOT NULL taken off, the row changed, the text put back."""
    con = sqlite3.connect(db)
    con.execute("PRAGMA writable_schema = ON")
    tables = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table'").fetchall()
    for name, sql in tables:
        con.execute("UPDATE sqlite_master SET sql = ? WHERE name = ?",
                    (sql.replace(" NOT NULL", "").replace("CHECK (verdict IN ('ok', 'repaired'))", ""), name))
    con.commit()
    con.close()
    con = sqlite3.connect(db)
    con.execute(damage)
    con.commit()
    con.execute("PRAGMA writable_schema = ON")
    for name, sql in tables:
        con.execute("UPDATE sqlite_master SET sql = ? WHERE name = ?", (sql, name))
    con.commit()
    con.close()


class Schema(Scratch):
    def test_each_versions_schema_is_pinned(self):
        """A change of the fields or the figures changes the schema: it needs a
        new version, a migration step and a pinned text of its own."""
        self.archive("--station", "S", EXAMPLE)
        for version, db in ((3, self.path("archive.sqlite")),
                            (1, unpack_fixture("archive_v1.sqlite", self.path("v1.sqlite")))):
            with open(os.path.join(FIXTURES, "archive_schema_v%d.sql" % version)) as f:
                self.assertEqual(schema_text(db), f.read(), "version %d" % version)

    def test_version_one_is_read_as_it_is_and_upgraded_by_a_writer(self):
        db = unpack_fixture("archive_v1.sqlite", self.path("v1.sqlite"))
        before, files = read_bytes(db), listing(self.dir)
        from_capture = run(["telemetry", EXAMPLE], self.dir).stdout.splitlines()
        r = run(["telemetry", "--db", db], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(sorted(r.stdout.splitlines()),
                         sorted(l for l in from_capture if json.loads(l)["verdict"] == "ok"))
        self.assertEqual((read_bytes(db), listing(self.dir)), (before, files), "a reader changed nothing")
        old = state(db)
        other = make_capture(self.path("other.bin"), "--size", "50K", "--seed", "4")
        self.archive("--db", db, "--station", "S", other)
        with open(os.path.join(FIXTURES, "archive_schema_v3.sql")) as f:
            self.assertEqual(schema_text(db), f.read())
        new = state(db)
        for table in old:
            kept = [row[: len(old[table][0])] for row in new[table][: len(old[table])]]
            self.assertEqual(kept, old[table], table)
            self.assertGreater(len(new[table]), len(old[table]), table)
        self.assertIn("archived already", self.archive("--db", db, "--station", "fixture", EXAMPLE))
        with connect(db) as con:
            stations = con.execute("SELECT station, COUNT(*) FROM beacon_receptions GROUP BY 1 ORDER BY 1")
            self.assertEqual(stations.fetchall()[0], ("S", count(db, "SELECT COUNT(*) FROM beacons") - 6))

    def test_versions_one_and_two_upgrade_keeping_the_users_index_and_view(self):
        """Version 3 builds `frames` anew: the user's index on it and view of it
        must come through, with every row and id."""
        with open(os.path.join(FIXTURES, "archive_schema_v2.sql")) as f:
            to_two = [l for l in f.read().splitlines() if l.startswith(("CREATE VIEW", "PRAGMA"))]
        mine = ["CREATE INDEX my_frames ON frames (callsign, verdict)",
                "CREATE VIEW my_calls AS SELECT callsign, COUNT(*) AS n FROM frames GROUP BY 1"]
        for version in (1, 2):
            db = unpack_fixture("archive_v1.sqlite", self.path("v%d.sqlite" % version))
            con = sqlite3.connect(db)
            for sql in (to_two if version == 2 else []) + mine:
                con.execute(sql)
            con.commit()
            con.close()
            before, old = read_bytes(db), state(db)
            r = run(["telemetry", "--db", db], self.dir)
            self.assertEqual((r.returncode, len(r.stdout.splitlines())), (0, 6), r.stderr.decode())
            self.assertEqual(read_bytes(db), before, "a reader reads version %d as it is" % version)
            self.archive("--db", db, "--station", "S", make_capture(self.path("o.bin"), "--seed", "4"))
            with open(os.path.join(FIXTURES, "archive_schema_v3.sql")) as f:
                want = f.read().splitlines()
            have = schema_text(db).splitlines()
            self.assertEqual(sorted(set(have) - set(want)), sorted(m + ";" for m in mine), version)
            self.assertEqual(set(want) - set(have), set(), version)
            new = state(db)
            self.assertEqual([row[:7] for row in new["frames"][: len(old["frames"])]], old["frames"])
            self.assertEqual(new["beacons"][: len(old["beacons"])], old["beacons"])
            self.assertEqual(count(db, "SELECT SUM(n) FROM my_calls"), len(new["frames"]))
            self.assertEqual(integrity(db), "ok")

    def test_an_upgrade_that_cannot_be_written_leaves_version_one_untouched(self):
        shutil.copy(TOOL, self.path("beacon_tool"))
        db = unpack_fixture("archive_v1.sqlite", self.path("v1.sqlite"))
        before = read_bytes(db)
        os.chmod(db, 0o444)
        os.chmod(self.dir, 0o755)
        r = subprocess.run([self.path("beacon_tool"), "archive", "--db", db, EXAMPLE], cwd=self.dir,
                           capture_output=True, preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertEqual(read_bytes(db), before)
        self.assertEqual(count(db, "PRAGMA user_version"), 1)


class Readers(Scratch):
    def test_a_reader_who_may_not_write_reads_and_leaves_no_file(self):
        shutil.copy(TOOL, self.path("beacon_tool"))
        os.chmod(self.dir, 0o755)
        folder = self.path("media")
        os.mkdir(folder)
        subprocess.run([TOOL, "archive", "--db", "new.sqlite", "--station", "S", EXAMPLE], cwd=folder,
                       check=True, capture_output=True)
        unpack_fixture("archive_v1.sqlite", os.path.join(folder, "v1.sqlite"))
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)
        files = listing(folder)
        try:
            for db in ("new.sqlite", "v1.sqlite"):
                r = subprocess.run([self.path("beacon_tool"), "telemetry", "--db", db], cwd=folder,
                                   capture_output=True, preexec_fn=as_nobody)
                self.assertEqual(r.returncode, 0, (db, r.stderr.decode()))
                self.assertEqual(len(r.stdout.splitlines()), 6, db)
                self.assertEqual(listing(folder), files, db)
        finally:
            os.chmod(folder, 0o755)

    def test_a_reader_who_may_write_leaves_no_file_either(self):
        folder = self.path("archive")
        os.mkdir(folder)
        db = unpack_fixture("archive_v1.sqlite", os.path.join(folder, "v1.sqlite"))
        files = listing(folder)
        for command in (["telemetry", "--db", db], ["plot", "--db", db, "-o", "sheet.svg"]):
            if command[0] == "plot" and shutil.which("gnuplot") is None:
                print("gnuplot is not installed: plot --db not checked")
                continue
            r = run(command, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual(listing(folder), files, command[0])

    def test_a_fifo_is_refused_as_archive_refuses_it(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for command in (["archive", "--db", fifo, EXAMPLE], ["telemetry", "--db", fifo],
                        ["plot", "--db", fifo, "-o", "x.svg"]):
            r = run(command, self.dir, timeout=10)
            self.assertEqual(r.returncode, 1, command[0])
            self.assertIn("not a regular file", r.stderr.decode(), command[0])


# The low byte of the battery voltage (eps_v_bat_v) in a beacon's payload.
BATTERY_BYTE = 117


def flip_payload_bit(con, frame_id, byte):
    payload = bytearray(con.execute("SELECT payload FROM frames WHERE id = ?", (frame_id,)).fetchone()[0])
    payload[byte] ^= 1
    con.execute("UPDATE frames SET payload = ? WHERE id = ?", (bytes(payload), frame_id))


class Verify(Scratch):
    def test_verify_reports_every_stored_frame_or_beacon_that_changed(self):
        self.archive("--station", "S", EXAMPLE)
        db = self.path("archive.sqlite")
        clean = self.archive("--verify")
        self.assertIn("archive.sqlite: 0 mismatches", clean)
        pristine = read_bytes(db)
        battery = "SELECT frame_id FROM beacons ORDER BY frame_id LIMIT 1"
        cases = [
            ("a flipped bit of a payload", lambda con: flip_payload_bit(con, 2, 40),
             ["frame 2: its digest is not that of its content"]),
            ("a flipped bit of the battery's bytes", lambda con: flip_payload_bit(con, 1, BATTERY_BYTE),
             ["frame 1: its digest", "frame 1: its beacon row holds other values"]),
            ("a beacon value changed", lambda con: con.execute(
                "UPDATE beacons SET eps_v_bat_v = 1.5 WHERE frame_id = (%s)" % battery),
             ["frame 1: its beacon row holds other values"]),
            ("a beacon row deleted", lambda con: con.execute("DELETE FROM beacons WHERE frame_id = 5"),
             ["frame 5: its beacon row is missing"]),
            ("a beacon row of no beacon frame", lambda con: con.execute(
                "INSERT INTO beacons (frame_id, cdh_current_time_s) VALUES (99, 0)"),
             ["1 beacon rows belong to no beacon frame"]),
        ]
        for rule, damage, messages in cases:
            with open(db, "wb") as f:
                f.write(pristine)
            with sqlite3.connect(db) as con:
                damage(con)
            con.close()
            r = run(["archive", "--verify"], self.dir)
            self.assertEqual(r.returncode, 1, rule)
            for message in messages:
                self.assertIn(message, r.stderr.decode(), rule)


class Size(Scratch):
    def test_hostile_captures_grow_the_archive_by_a_bounded_factor(self):
        """The densest receptions a capture can hold: a start pattern and a
        flag, four bytes a frame; each reception costs a row and its index
        entries whatever its length."""
        cases = [
            ("start patterns back to back", b"\x7e\xaa\x92" * 349525),
            ("start patterns each closed by a flag", b"\x7e\xaa\x92\x7e" * 262144),
            ("flags alone", b"\x7e" * (1 << 20)),
        ]
        for rule, data in cases:
            capture = self.path("hostile.bin")
            with open(capture, "wb") as f:
                f.write(data)
            db = self.path("%d.sqlite" % len(os.listdir(self.dir)))
            self.archive("--db", db, "--station", "S", capture)
            self.assertLessEqual(os.path.getsize(db), 16 * len(data) + EMPTY_ARCHIVE, rule)


# An archive before its first reception: the schema's pages.
EMPTY_ARCHIVE = 1024 * 1024


class PerStation(Scratch):
    def test_station_and_window_select_what_was_heard_and_summary_db_gives_the_captures_figures(self):
        flipped = make_capture(self.path("flipped.bin"), "--size", "100K", "--seed", "3", "--flips", "1")
        self.archive("--station", "north", EXAMPLE)
        self.archive("--station", "south", "--repair", flipped)
        west = self.path("west.bin")  # the same frames heard again elsewhere
        with open(west, "wb") as f:
            f.write(b"\x55" + read_bytes(EXAMPLE))
        self.archive("--station", "west", west)

        def records(args):
            r = run(["telemetry", "--db", "archive.sqlite"] + args, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            return sorted(r.stdout.splitlines())

        def heard(capture, *extra):
            """The capture's records of frames that passed, as the archive gives
            them back: without the repair's own two fields."""
            lines = []
            for line in run(["telemetry"] + list(extra) + [capture], self.dir).stdout.splitlines():
                rec = json.loads(line)
                if rec["verdict"] in ("ok", "repaired"):
                    rec.pop("repaired_bits", None)
                    rec.pop("repair_rejected", None)
                    lines.append(json.dumps(rec, separators=(",", ":")).encode())
            return sorted(lines)

        def summary(args, station=None):
            """The figures, each pass and callsign told as heard at station."""
            r = run(["summary", "--format", "jsonl"] + args, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            figures = json.loads(r.stdout)
            figures.pop("capture")
            for heard_at in figures["passes"] + figures["callsigns"]:
                self.assertEqual(heard_at.pop("station"), station)
            return figures

        cases = [
            ("one station", ["--station", "north"], heard(EXAMPLE)),
            ("the other", ["--station", "south"], heard(flipped, "--repair")),
            ("both", ["--station", "north", "--station", "south"], sorted(heard(EXAMPLE) + heard(flipped, "--repair"))),
        ]
        for rule, args, want in cases:
            self.assertEqual(records(args), want, rule)
        self.assertEqual(summary(["--db", "archive.sqlite", "--station", "south"], "south"),
                         summary(["--repair", flipped]))
        self.assertEqual(summary(["--db", "archive.sqlite", "--station", "north", "--from", "2025-12-15",
                                  "--to", "2025-12-16"], "north"), summary([EXAMPLE]))
        # Two stations that heard the same pass: each one's passes and values.
        both = run(["summary", "--format", "jsonl", "--db", "archive.sqlite", "--station", "north",
                    "--station", "west"], self.dir)
        both = json.loads(both.stdout)
        alone = summary([EXAMPLE])
        for part in ("passes", "callsigns"):
            self.assertEqual([e.pop("station") for e in both[part]],
                             ["north"] * len(alone[part]) + ["west"] * len(alone[part]))
            self.assertEqual(both[part], alone[part] + alone[part])
        empty = summary(["--db", "archive.sqlite", "--from", "2000-01-01", "--to", "2000-01-02"])
        self.assertEqual((empty["frames"], empty["bytes"], empty["beacons"]), (0, 0, 0))
        with connect(self.path("archive.sqlite")) as con:
            per_station = dict(con.execute(
                "SELECT station, COUNT(*) FROM beacon_receptions GROUP BY station").fetchall())
        self.assertEqual(per_station["north"], per_station["west"])
        self.assertEqual(per_station["north"], 6)


class RepairLater(Scratch):
    def test_repair_asked_for_later_adds_what_repair_at_once_gives(self):
        flipped = make_capture(self.path("flipped.bin"), "--size", "100K", "--seed", "3", "--flips", "1")
        # The same pass cut at its last repaired beacon: a capture of its own
        # whose first frame has no earlier beacon to be judged against.
        records = [json.loads(l) for l in run(["telemetry", "--repair", flipped], self.dir).stdout.splitlines()]
        cut = [r["offset"] for r in records if r["verdict"] == "repaired"][-1]
        tail = self.path("tail.bin")
        with open(tail, "wb") as f:
            f.write(read_bytes(flipped)[cut:])
        captures = [flipped, tail]
        reference = self.path("reference.sqlite")
        self.archive("--db", reference, "--station", "S", "--repair", *captures)
        ways = [
            # how the repair is asked for later, what a second request says
            ("the captures archived again with --repair", ["--station", "S", "--repair", *captures],
             "archived already"),
            ("the archive's own failed receptions repaired", ["--redecode", "--repair"],
             "0 failed receptions repaired, 0 repairs rejected"),
        ]
        for i, (way, later, nothing_left) in enumerate(ways):
            with self.subTest(way):
                db = self.path("archive-%d.sqlite" % i)
                self.archive("--db", db, "--station", "S", *captures)
                self.assertNotIn(nothing_left, self.archive("--db", db, *later))
                repaired = state(db)
                self.assertIn(nothing_left, self.archive("--db", db, *later))
                self.assertEqual(state(db), repaired, "a second request changes nothing")
                self.assert_same_content(db, reference)

    def assert_same_content(self, db, reference):
        def content(path):
            """What the archive holds, whatever order the rows came in."""
            with connect(path) as con:
                return {
                    "frames": sorted(con.execute("SELECT digest, callsign, payload, trailer, command_id, verdict "
                                                 "FROM frames").fetchall()),
                    "beacons": sorted(con.execute("SELECT f.digest, b.* FROM beacons b JOIN frames f "
                                                  "ON f.id = b.frame_id").fetchall(), key=lambda r: r[0]),
                    "receptions": con.execute(
                        'SELECT c.name, r."offset", r.length, r.verdict, r.repaired_bits, r.repair_rejected, '
                        'r.received, f.digest FROM receptions r JOIN captures c ON c.id = r.capture_id '
                        'LEFT JOIN frames f ON f.id = r.frame_id ORDER BY c.name, r."offset"'
                    ).fetchall(),
                }

        got, want = content(db), content(reference)
        self.assertEqual(got["frames"], want["frames"])
        self.assertEqual([r[:1] + r[2:] for r in got["beacons"]], [r[:1] + r[2:] for r in want["beacons"]])
        self.assertEqual(got["receptions"], want["receptions"])
        self.assertIn("repaired", [r[3] for r in got["receptions"]])
        first_of_tail = [r for r in want["receptions"] if r[0].endswith("tail.bin")][0]
        self.assertEqual(first_of_tail[3:6], ("crc_mismatch", "[]", "no_earlier_beacon"))
        self.assertEqual(state(db)["captures"], state(reference)["captures"])


def contents(db):
    """The archive less its ids and times: every frame by digest; each
    reception by its capture's sha256 and offset, its frames by digest; every
    beacon row by its frame's digest."""
    with connect(db) as con:
        digest = dict(con.execute("SELECT id, digest FROM frames"))
        sha = dict(con.execute("SELECT id, sha256 FROM captures"))
        frames = sorted(con.execute("SELECT digest, callsign, payload, trailer, verdict FROM frames"))
        receptions = sorted(
            (sha[r[0]], r[1], r[2], r[3], r[4], r[5], digest.get(r[6]), r[7], digest.get(r[8]), r[9])
            for r in con.execute('SELECT capture_id, "offset", length, verdict, repaired_bits,'
                                 " repair_rejected, frame_id, received, combined_frame_id,"
                                 " combined_bits FROM receptions"))
        beacons = sorted((digest[row[0]],) + row[1:] for row in con.execute("SELECT * FROM beacons"))
        return frames, receptions, beacons


class Combined(Scratch):
    """Three stations of one pass at 2e-3, archived with --repair: most
    beacons failed at every station and come back combined."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.captures = [os.path.join(cls.work, "s%d.bin" % k) for k in range(3)]
        truth = os.path.join(cls.work, "truth.jsonl")
        subprocess.run([MAKE_CAPTURE, "--pass", "60", "--seed", "3", "--truth", truth] +
                       sum((["--station", "%s:%d:2e-3" % (c, 30 + k)]
                            for k, c in enumerate(cls.captures)), []),
                       check=True, capture_output=True)
        with open(truth) as f:
            cls.sent = {t["payload_hex"] for t in map(json.loads, f)}
        out = run(["frames", "--combine"] + cls.captures, cls.work).stdout.splitlines()
        cls.together = [json.loads(l) for l in out]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def archive_all(self, db, order):
        said = [self.archive("--db", db, "--repair", "--station", "st%d" % k, self.captures[k])
                for k in order]
        return said

    def test_every_order_gives_one_archive_that_frames_combine_agrees_with(self):
        first = None
        for order in itertools.permutations(range(3)):
            db = self.path("%d%d%d.sqlite" % order)
            said = self.archive_all(db, order)
            self.assertNotIn("combined", said[0], order)
            self.assertIn("combined with other stations' copies", said[2], order)
            first = first or contents(db)
            self.assertEqual(contents(db), first, order)
        good = {(r["callsign"], r["payload_hex"], r["verdict"]) for r in self.together
                if r["verdict"] in ("ok", "combined", "repaired")}
        with connect(db) as con:
            stored = {(c, p.hex(), v) for c, p, v in
                      con.execute("SELECT callsign, payload, verdict FROM frames")}
        self.assertEqual(stored, good)
        self.assertGreater(sum(v == "combined" for _, _, v in stored), 40)
        self.assertLessEqual({p for _, p, _ in stored}, self.sent, "no frame that was never sent")

    def test_a_combined_frame_names_its_copies_and_the_bits_taken_from_others(self):
        db = self.path("a.sqlite")
        self.archive_all(db, (0, 1, 2))
        with connect(db) as con:
            copies = con.execute(
                "SELECT r.verdict, r.received, r.combined_bits, r.combined_frame_id FROM receptions r"
                " WHERE r.combined_frame_id IS NOT NULL").fetchall()
            per_frame = dict(con.execute("SELECT combined_frame_id, COUNT(*) FROM receptions"
                                         " WHERE combined_frame_id IS NOT NULL GROUP BY 1"))
            wire = {}
            for verdict, received, bits, frame in copies:
                self.assertIn(verdict, ("crc_mismatch", "repaired"))
                fixed = bytearray(received)
                for bit in json.loads(bits):
                    fixed[bit // 8] ^= 1 << (bit % 8)
                wire.setdefault(frame, set()).add(bytes(fixed))
            view = dict(con.execute("SELECT verdict, COUNT(*) FROM beacon_receptions"
                                    " WHERE verdict = 'combined' GROUP BY 1"))
        # each copy with its overruled bits turned is the one frame combined
        self.assertEqual({len(w) for w in wire.values()}, {1})
        self.assertGreaterEqual(min(per_frame.values()), 2)
        self.assertEqual(view["combined"], len(copies) - sum(v == "repaired" for v, *_ in copies))

    def test_readers_show_combined_frames_and_again_adds_nothing(self):
        db = self.path("a.sqlite")
        self.archive_all(db, (2, 0, 1))
        before = contents(db)
        for capture in self.captures:
            self.assertIn("archived already", self.archive("--db", db, "--repair", capture))
        self.assertEqual(contents(db), before)
        beacons = [json.loads(l) for l in run(["telemetry", "--db", db], self.dir).stdout.splitlines()]
        combined = [b for b in beacons if b["verdict"] == "combined"]
        self.assertEqual(len(combined), sum(f[4] == "combined" for f in before[0]))
        self.assertEqual(len(beacons), len(before[2]))
        one_station = [json.loads(l) for l in
                       run(["telemetry", "--db", db, "--station", "st1"], self.dir).stdout.splitlines()]
        self.assertEqual(len(one_station), count(
            db, "SELECT COUNT(DISTINCT frame_id) FROM beacon_receptions WHERE station = 'st1'"))
        self.assertIn("combined", {b["verdict"] for b in one_station})
        summary = json.loads(run(["summary", "--db", db, "--format", "jsonl"], self.dir).stdout)
        self.assertEqual(summary["combined"], len(combined))
        # a combined beacon is heard by each station whose copy took part:
        # the pass stays whole at every station
        self.assertEqual([(p["station"], p["expected"]) for p in summary["passes"]],
                         [("st%d" % k, len(beacons)) for k in range(3)])
        self.assertTrue(all(p["received"] > 40 for p in summary["passes"]), summary["passes"])
        # the limits judge every beacon, combined ones too
        limits = self.path("limits.toml")
        with open(limits, "w") as f:
            f.write("[limits.eps_v_bat_v]\nyellow_low = 1.0\n")
        checked = run(["check", "--db", db, "--limits", limits], self.dir).stderr.decode()
        self.assertIn("%d beacons judged" % len(beacons), checked)
        self.assertIn("0 mismatches", self.archive("--db", db, "--verify"))
        self.archive("--db", db, "--redecode")
        self.assertEqual(contents(db), before)

    def test_repairs_added_later_are_combined_again(self):
        # combined as archived, then again with the repairs; or only then
        combined, apart = self.path("combined.sqlite"), self.path("apart.sqlite")
        for k in (1, 2, 0):
            self.archive("--db", combined, "--station", "st%d" % k, self.captures[k])
            self.archive("--db", apart, "--no-combine", "--station", "st%d" % k, self.captures[k])
        unrepaired = contents(combined)
        for db in (combined, apart):
            self.assertIn(" 22 failed receptions repaired",
                          self.archive("--db", db, "--redecode", "--repair"))
        self.assertEqual(contents(combined), contents(apart))
        self.assertNotEqual(contents(combined), unrepaired)
        again = contents(combined)
        self.archive("--db", combined, "--redecode", "--repair")
        self.assertEqual(contents(combined), again)

    def test_a_followed_capture_combines_when_its_run_ends(self):
        reference = self.path("reference.sqlite")
        self.archive_all(reference, (0, 1, 2))
        db = self.path("followed.sqlite")
        self.archive_all(db, (0, 1))
        p = subprocess.Popen([TOOL, "archive", "--db", db, "--repair", "--follow", "--station",
                              "st2", self.captures[2]], cwd=self.dir,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        want = count(reference, "SELECT COUNT(*) FROM receptions r JOIN captures c"
                                " ON c.id = r.capture_id WHERE c.station = 'st2'")
        deadline = time.monotonic() + 15
        query = ("SELECT COUNT(*) FROM receptions r JOIN captures c ON c.id = r.capture_id"
                 " WHERE c.station = 'st2'")
        while time.monotonic() < deadline and count(db, query) < want:
            time.sleep(0.1)
        p.send_signal(signal.SIGTERM)
        said = p.communicate(timeout=10)[1].decode()
        self.assertEqual(p.returncode, 0, said)
        self.assertIn("combined with other stations' copies", said)
        self.assertEqual(contents(db), contents(reference))

    def test_plot_db_marks_combined_beacons_in_its_legend(self):
        if shutil.which("gnuplot") is None:
            print("gnuplot is not installed: plot --db of combined beacons not checked")
            return
        db = self.path("a.sqlite")
        self.archive_all(db, (1, 2, 0))
        combined = count(db, "SELECT COUNT(*) FROM frames f JOIN beacons b ON b.frame_id = f.id"
                             " WHERE f.verdict = 'combined'")
        for args, title, legend in [
            ([], b"%d combined)" % combined, True),
            (["--verdict", "ok"], b"%d combined not drawn" % combined, False),
        ]:
            r = run(["plot", "--db", db, "-o", "sheet.svg"] + args, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            sheet = read_bytes(self.path("sheet.svg"))
            self.assertIn(title, sheet, args)
            self.assertEqual(b"combined beacon" in sheet, legend, args)

    def test_no_combine_and_another_pass_leave_receptions_apart(self):
        db = self.path("apart.sqlite")
        for k, capture in enumerate(self.captures):
            self.archive("--db", db, "--repair", "--no-combine", "--station", "st%d" % k, capture)
        self.assertEqual(count(db, "SELECT COUNT(*) FROM frames WHERE verdict = 'combined'"), 0)
        # The same beacons heard on another day are another pass: nothing to combine.
        db = self.path("days.sqlite")
        other = make_capture(self.path("later.bin"), "--pass", "60", "--seed", "4")
        self.archive("--db", db, "--repair", "--station", "st0", self.captures[0])
        self.assertNotIn("combined", self.archive("--db", db, "--repair", "--station", "st1", other))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
