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
"""

import hashlib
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
        self.assertEqual(count(self.path("archive.sqlite"), "PRAGMA user_version"), 1)

    def test_the_capture_row_holds_the_summary_of_the_pass(self):
        capture = make_capture(self.path("mixed.bin"), "--size", "100K", "--seed", "3")
        self.archive("--station", "S", capture)
        summary = json.loads(run(["summary", "--format", "jsonl", capture], self.dir).stdout)
        con = connect(self.path("archive.sqlite"))
        con.row_factory = sqlite3.Row
        row = con.execute("SELECT * FROM captures").fetchone()
        self.assertEqual((row["name"], row["size"]), (summary.pop("capture"), summary.pop("bytes")))
        self.assertEqual({k: row[k] for k in summary}, summary)
        con.close()


class Idempotent(Scratch):
    def test_the_same_bytes_again_add_nothing_under_any_name(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        first = self.archive("--station", "S", capture)
        self.assertIn("pass.bin: 8 frames, 7 new, 6 beacons, 0 duplicates", first)
        before = state(self.path("archive.sqlite"))
        again = self.archive("--station", "S", capture)
        self.assertIn("archived already, nothing added", again)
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


class Stations(Scratch):
    def test_two_stations_share_frames_and_keep_their_receptions(self):
        capture = shutil.copy(EXAMPLE, self.path("pass.bin"))
        self.archive("--station", "north", capture)
        second = self.archive("--station", "south", capture)
        self.assertIn("8 frames, 0 new, 6 beacons, 7 duplicates", second)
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


def as_nobody():
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)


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
        ]
        for rule, db, status, message in cases:
            before = read_bytes(db)
            r = run(["archive", "--db", db, capture], self.dir)
            self.assertEqual(r.returncode, status, rule)
            self.assertIn(message, r.stderr.decode(), rule)
            self.assertEqual(read_bytes(db), before, rule)
            self.assertFalse(os.path.exists(db + "-wal"), rule)
        r = run(["telemetry", "--db", text], self.dir)
        self.assertEqual(r.returncode, 1)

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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
