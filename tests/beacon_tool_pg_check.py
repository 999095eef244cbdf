#!/usr/bin/env python3
"""beacon_tool's archive on a real PostgreSQL server: the archive's promises
held against the server store, with the SQLite store as the reference.

Run from CTest as `beacon_tool_pg_check.py CLASS` within the postgresql
fixture (BEACON_TEST_SERVERS, support/test_servers.py), with the built
programs in BEACON_TOOL and MAKE_CAPTURE and TZ=UTC. Each test makes a
database of its own on the fixture's cluster, and runs in a temporary
folder. Without the server, a check prints the fixture's SKIP line and ends
with status 77.

- SameRecords: the same captures archived into both stores give byte-equal
  outputs of telemetry, summary, check, status and plot, per station and in
  a window, and the same messages of archive, --redecode --repair and --verify.
- Idempotent: the same bytes again add nothing; a capture that grew adds
  only its new frames and ends as the whole capture uploaded at once.
- CrashSafe: an upload killed mid-capture leaves the server as before that
  capture; the same run again gives the state of an uninterrupted one.
- Concurrent: two stations uploading at once both succeed.
- BoundParameters: hostile station and capture names stay texts.
- Refusals: a database holding other tables of our names, and one of a
  newer schema version, are refused and left untouched.
- Verify: a beacon row changed behind the tool's back is found.
- Outage: archive --follow with its server stopped and started again
  stores every frame once; a server that stays away ends the run with
  status 1 after --retry-for. Runs a cluster of its own.
- Roles: the network setup of docs/archive.md, run as written: a station
  adds its own captures only and can delete or change nothing of others'.
- Import: an SQLite archive copied into the server gives the same records;
  a second import adds nothing.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import test_servers  # noqa: E402

TOOL = os.environ["BEACON_TOOL"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]
LIMITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "limits.toml")
SERVER = None  # the fixture's state, once the check knows it runs


def run(args, cwd, **kw):
    return subprocess.run([TOOL] + args, cwd=cwd, capture_output=True, **kw)


def make_capture(path, *args):
    subprocess.run([MAKE_CAPTURE, "-o", path] + list(args), check=True, capture_output=True)
    return path


def psql(uri, sql):
    """Runs SQL through psql, as any other client would; its rows as text."""
    r = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", uri, "-f", "-"],
                       input=sql, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("psql failed: %s" % r.stderr)
    return r.stdout


def fresh_database(name):
    """A new, empty database on the fixture's cluster; its URI."""
    psql(SERVER["uri"], 'DROP DATABASE IF EXISTS "%s"' % name)
    psql(SERVER["uri"], 'CREATE DATABASE "%s"' % name)
    return SERVER["uri"].rsplit("/", 1)[0] + "/" + name


# Every table by its content, the ids left out (a sequence is no part of a
# transaction: a rolled-back upload leaves a gap in them), each reference by
# what it refers to: the digest of each table's rows.
STATE = {
    "captures": "SELECT to_jsonb(c) - 'id' - 'archived_at' FROM captures c",
    "frames": "SELECT to_jsonb(f) - 'id' FROM frames f",
    "receptions": "SELECT to_jsonb(r) - 'id' - 'capture_id' - 'frame_id' - 'combined_frame_id'"
                  " || jsonb_build_object('capture', c.name, 'station', c.station,"
                  " 'frame', f.digest, 'combined', k.digest)"
                  " FROM receptions r JOIN captures c ON c.id = r.capture_id"
                  " LEFT JOIN frames f ON f.id = r.frame_id"
                  " LEFT JOIN frames k ON k.id = r.combined_frame_id",
    "beacons": "SELECT to_jsonb(b) - 'frame_id' || jsonb_build_object('frame', f.digest)"
               " FROM beacons b JOIN frames f ON f.id = b.frame_id",
}


def state(uri):
    """What the archive holds, table by table (see STATE)."""
    return {
        table: psql(uri, "SELECT COUNT(*) || ' ' || md5(COALESCE(string_agg(x::text, ','"
                    " ORDER BY x::text), '')) FROM (%s) AS t (x)" % sql)
        for table, sql in STATE.items()
    }


class Server(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="beacon-pg-check-")
        self.db = fresh_database("t_%s" % self.id().rsplit(".", 1)[-1][:40])

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def path(self, name):
        return os.path.join(self.dir, name)

    def archive(self, *args):
        r = run(["archive"] + list(args), self.dir)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stderr.decode()

    def outputs(self, db, commands):
        """What each command prints reading db, the archive's name taken out."""
        said = []
        for command in commands:
            r = run(command + ["--db", db], self.dir)
            said.append((command, r.returncode, r.stdout.decode().replace(db, "DB"),
                         r.stderr.decode().replace(db, "DB")))
        return said


READERS = [
    ["telemetry"],
    ["telemetry", "--format", "csv"],
    ["telemetry", "--station", "one"],
    ["telemetry", "--station", "two", "--station", "one"],
    ["telemetry", "--from", "2025-12-15T06:10:00Z", "--to", "2025-12-15T06:40:00Z"],
    ["summary"],
    ["summary", "--format", "jsonl", "--station", "two"],
    ["check", "--limits", LIMITS],
    ["status", "--now", "2026-01-01T00:00:00Z"],
    ["status", "--format", "prometheus", "--station", "one", "--now", "2026-01-01T00:00:00Z"],
]


class SameRecords(Server):
    def test_both_stores_give_the_same_records_and_messages(self):
        a = make_capture(self.path("a.bin"), "--pass", "300", "--seed", "3", "--ber", "0.00003")
        b = make_capture(self.path("b.bin"), "--size", "200K", "--seed", "4")
        sqlite = self.path("archive.sqlite")
        said = {}
        for db in (self.db, sqlite):
            steps = [
                ["--station", "one", a, b],
                ["--station", "two", "--repair", a],
                ["--station", "one", a],
                ["--redecode", "--repair"],
                ["--redecode", "--repair"],
                ["--verify"],
            ]
            said[db] = [self.archive("--db", db, *s).replace(db, "DB") for s in steps]
            said[db].append(self.outputs(db, READERS))
            sheet = self.path("sheet.svg")
            r = run(["plot", "--db", db, "-o", sheet], self.dir)
            with open(sheet) as f:
                said[db].append((r.returncode, f.read().replace(db, "DB")))
            os.remove(sheet)
        self.assertEqual(said[self.db], said[sqlite])
        self.assertIn("repaired", said[sqlite][3])


class Idempotent(Server):
    def test_the_same_bytes_add_nothing_and_a_grown_capture_only_its_end(self):
        whole = make_capture(self.path("whole.bin"), "--pass", "200", "--seed", "5")
        with open(whole, "rb") as f:
            data = f.read()
        grown = self.path("grown.bin")
        with open(grown, "wb") as f:
            f.write(data[: len(data) // 2])
        self.archive("--db", self.db, "--station", "S", grown)
        with open(grown, "wb") as f:
            f.write(data)
        said = self.archive("--db", self.db, "--station", "S", grown)
        self.assertNotIn(" 0 frames", said)
        before = state(self.db)
        said = self.archive("--db", self.db, "--station", "S", grown)
        self.assertIn("archived already", said)
        self.assertEqual(state(self.db), before)
        once = fresh_database("t_once")
        self.archive("--db", once, "--station", "S", grown)
        self.assertEqual(state(once), before)


class CrashSafe(Server):
    def test_a_killed_upload_leaves_the_server_as_before_that_capture(self):
        first = make_capture(self.path("first.bin"), "--pass", "100", "--seed", "6")
        big = make_capture(self.path("big.bin"), "--size", "3M", "--seed", "7")
        self.archive("--db", self.db, "--station", "S", first)
        before = state(self.db)
        reference = fresh_database("t_reference")
        self.archive("--db", reference, "--station", "S", first)
        start = time.monotonic()
        self.archive("--db", reference, "--station", "S", big)
        duration = time.monotonic() - start
        for fraction in (0.1, 0.3, 0.5):
            p = subprocess.Popen([TOOL, "archive", "--db", self.db, "--station", "S", big],
                                 cwd=self.dir, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(duration * fraction)
            p.send_signal(signal.SIGKILL)
            self.assertEqual(p.wait(), -signal.SIGKILL, "finished before the kill")
            # The server ends the killed session's transaction on its own.
            deadline = time.monotonic() + 10
            while psql(self.db, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname ="
                       " current_database() AND pid <> pg_backend_pid()").strip() != "0":
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            self.assertEqual(state(self.db), before, "killed at %.1f" % fraction)
        self.archive("--db", self.db, "--station", "S", big)
        self.assertEqual(state(self.db), state(reference))


class Concurrent(Server):
    def test_two_stations_uploading_at_once_both_succeed(self):
        a = make_capture(self.path("a.bin"), "--pass", "600", "--seed", "8")
        b = make_capture(self.path("b.bin"), "--size", "1M", "--seed", "9")
        runs = [
            subprocess.Popen([TOOL, "archive", "--db", self.db, "--station", s, c],
                             cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for s, c in (("one", a), ("two", b))
        ]
        for p in runs:
            _, err = p.communicate()
            self.assertEqual(p.returncode, 0, err.decode())
        counts = psql(self.db, "SELECT station, COUNT(*) FROM captures GROUP BY 1 ORDER BY 1")
        self.assertEqual(counts, "one|1\ntwo|1\n")
        sqlite = self.path("archive.sqlite")
        self.archive("--db", sqlite, "--station", "one", a)
        self.archive("--db", sqlite, "--station", "two", b)
        mine = run(["telemetry", "--db", self.db], self.dir).stdout
        theirs = run(["telemetry", "--db", sqlite], self.dir).stdout
        self.assertEqual(mine, theirs)


class BoundParameters(Server):
    def test_hostile_names_stay_texts(self):
        names = ["x'); DROP TABLE frames; --", 'a"b\\c\tq', "$1 ?1 ? %s"]
        for i, name in enumerate(names):
            capture = make_capture(self.path("c%d.bin" % i), "--pass", "5", "--seed", str(i + 1))
            os.rename(capture, self.path(name.replace("/", "_")))
            self.archive("--db", self.db, "--station", name, name.replace("/", "_"))
        stored = psql(self.db, "SELECT station || '|' || name FROM captures ORDER BY id")
        self.assertEqual(stored, "".join("%s|%s\n" % (n, n) for n in names))
        r = run(["telemetry", "--db", self.db, "--station", names[0]], self.dir)
        self.assertEqual((r.returncode, r.stdout.count(b"\n")), (0, 5))


class Refusals(Server):
    def test_foreign_tables_and_a_newer_version_are_refused_untouched(self):
        capture = make_capture(self.path("c.bin"), "--pass", "5")
        cases = [
            ("other tables of our names", "CREATE TABLE frames (id INTEGER, what TEXT)",
             "not a beacon archive"),
            ("our names without the version", None, "not a beacon archive"),
            ("a newer schema version", "UPDATE beacon_archive_schema SET version = 99",
             "newer version"),
        ]
        for rule, sql, message in cases:
            db = fresh_database("t_refused")
            if sql is None or "beacon_archive_schema" in sql:
                self.archive("--db", db, "--station", "S", capture)
            if sql is None:
                psql(db, "DROP TABLE beacon_archive_schema")
            else:
                psql(db, sql)
            before = psql(db, "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class"
                          " WHERE relnamespace = 'public'::regnamespace")
            for command in (["archive", "--db", db, capture], ["telemetry", "--db", db]):
                r = run(command, self.dir)
                self.assertEqual(r.returncode, 1, rule)
                self.assertIn(message, r.stderr.decode(), rule)
            after = psql(db, "SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class"
                         " WHERE relnamespace = 'public'::regnamespace")
            self.assertEqual(after, before, rule)


class Verify(Server):
    def test_a_changed_beacon_row_is_found(self):
        capture = make_capture(self.path("c.bin"), "--pass", "20", "--seed", "2")
        self.archive("--db", self.db, "--station", "S", capture)
        self.assertIn(" 0 mismatches", self.archive("--db", self.db, "--verify"))
        psql(self.db, 'UPDATE beacons SET "cdh_boots" = "cdh_boots" + 1 WHERE frame_id ='
             " (SELECT MIN(frame_id) FROM beacons)")
        r = run(["archive", "--db", self.db, "--verify"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn("holds other values", r.stderr.decode())
        self.assertIn(" 1 mismatches", r.stderr.decode())


class Import(Server):
    def test_an_imported_archive_reads_back_the_same_and_twice_adds_nothing(self):
        a = make_capture(self.path("a.bin"), "--pass", "200", "--seed", "3", "--ber", "0.00003")
        b = make_capture(self.path("b.bin"), "--size", "300K", "--seed", "4")
        sqlite = self.path("archive.sqlite")
        self.archive("--db", sqlite, "--station", "one", a)
        self.archive("--db", sqlite, "--station", "two", "--repair", b)
        said = self.archive("--db", self.db, "--import", sqlite)
        self.assertIn("2 captures imported from %s, 0 archived already" % sqlite, said)
        before = state(self.db)
        said = self.archive("--db", self.db, "--import", sqlite)
        self.assertIn("0 captures imported from %s, 2 archived already" % sqlite, said)
        self.assertEqual(state(self.db), before)
        self.assertEqual(self.outputs(self.db, READERS), self.outputs(sqlite, READERS))
        self.assertIn(" 0 mismatches", self.archive("--db", self.db, "--verify"))


class Combined(Server):
    def test_stations_combine_on_the_server_as_in_a_file_whatever_the_order(self):
        captures = [self.path("s%d.bin" % k) for k in range(3)]
        subprocess.run([MAKE_CAPTURE, "--pass", "60", "--seed", "3"] +
                       sum((["--station", "%s:%d:2e-3" % (c, 30 + k)]
                            for k, c in enumerate(captures)), []),
                       check=True, capture_output=True)
        sqlite = self.path("archive.sqlite")
        other = fresh_database("t_combined_other")
        for db, order in ((self.db, (0, 1, 2)), (sqlite, (2, 0, 1)), (other, (1, 2, 0))):
            for k in order:
                self.archive("--db", db, "--repair", "--station", "st%d" % k, captures[k])
        readers = [["telemetry"], ["summary"], ["summary", "--station", "st1"],
                   ["check", "--limits", LIMITS], ["status", "--now", "2026-01-01T00:00:00Z"]]
        said = self.outputs(self.db, readers)
        self.assertEqual(said, self.outputs(sqlite, readers))
        self.assertGreater(said[0][2].count('"verdict":"combined"'), 40)
        self.assertEqual(state(self.db), state(other))
        imported = fresh_database("t_combined_imported")
        self.archive("--db", imported, "--import", sqlite)
        self.assertEqual(state(imported), state(self.db))


class OwnCluster:
    """A throwaway cluster of the test's own, to stop and start again on its port."""

    def __init__(self):
        self.state_dir = tempfile.mkdtemp(prefix="beacon-pg-own-")
        self.state = test_servers.start_postgresql(self.state_dir)
        self.user = test_servers.server_user(self.state["user"])

    def pg_ctl(self, *args):
        subprocess.run([test_servers.PG_BIN + "/pg_ctl", "-D", self.state["data"]] + list(args),
                       cwd=self.state["folder"], stdin=subprocess.DEVNULL, capture_output=True,
                       check=True, **test_servers.as_user(self.user))

    def stop(self):
        self.pg_ctl("-m", "fast", "-w", "stop")

    def start(self):
        options = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories='' "
                   "-c fsync=off" % self.state["port"])
        self.pg_ctl("-l", os.path.join(self.state["folder"], "log"), "-o", options, "-w", "start")

    def remove(self):
        test_servers.stop_postgresql(self.state)
        subprocess.run(["rm", "-rf", self.state["folder"], self.state_dir])


class Outage(Server):
    def setUp(self):
        super().setUp()
        self.cluster = OwnCluster()
        self.db = self.cluster.state["uri"]

    def tearDown(self):
        self.cluster.remove()
        super().tearDown()

    def follow(self, capture, *args):
        return subprocess.Popen([TOOL, "archive", "--db", self.db, "--station", "S", "--follow"]
                                + list(args) + [capture], cwd=self.dir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def test_a_server_stopped_and_started_again_loses_nothing(self):
        whole = make_capture(self.path("whole.bin"), "--pass", "300", "--seed", "11")
        with open(whole, "rb") as f:
            data = f.read()
        growing = self.path("growing.bin")
        thirds = [0, len(data) // 3, 2 * len(data) // 3, len(data)]
        with open(growing, "wb") as f:
            f.write(data[: thirds[1]])
        p = self.follow(growing)
        time.sleep(2)
        self.cluster.stop()
        with open(growing, "ab") as f:
            f.write(data[thirds[1]: thirds[2]])
        time.sleep(3)  # the follower meets the server gone, and waits
        self.cluster.start()
        with open(growing, "ab") as f:
            f.write(data[thirds[2]:])
        time.sleep(4)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err.decode())
        sqlite = self.path("archive.sqlite")
        self.archive("--db", sqlite, "--station", "S", whole)
        self.assertEqual(self.outputs(self.db, READERS[:2]), self.outputs(sqlite, READERS[:2]))
        self.assertEqual(psql(self.db, "SELECT COUNT(*) FROM receptions"), "300\n")

    def test_a_server_that_stays_away_ends_the_run_with_status_one(self):
        growing = make_capture(self.path("growing.bin"), "--pass", "20", "--seed", "12")
        p = self.follow(growing, "--retry-for", "3")
        time.sleep(2)
        self.cluster.stop()
        with open(growing, "ab") as f, open(make_capture(self.path("more.bin"), "--pass", "5",
                                                         "--seed", "13"), "rb") as more:
            f.write(more.read())
        start = time.monotonic()
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err.decode())
        self.assertIn("was not back within 3 s", err.decode())
        self.assertLess(time.monotonic() - start, 20)


DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "archive.md")


def docs_sql(first_line):
    """The SQL block of docs/archive.md that begins with first_line."""
    with open(DOCS) as f:
        text = f.read()
    start = text.index("```sql\n" + first_line) + len("```sql\n")
    return text[start: text.index("```", start)]


class Roles(Server):
    def test_the_documented_setup_keeps_each_station_to_its_own(self):
        setup = docs_sql("-- As a superuser")
        superuser, owner = setup.split("-- As beacon_owner")
        owner = "-- As beacon_owner" + owner
        psql(self.db, "DROP DATABASE IF EXISTS beacons;"
                      " DROP ROLE IF EXISTS north, south, stations, beacon_owner;" + superuser)
        server = SERVER["uri"].rsplit("/", 1)[0].replace("beacon@", "%s@")
        old = self.path("old.sqlite")
        self.archive("--db", old, "--station", "south",
                     make_capture(self.path("s.bin"), "--pass", "10", "--seed", "31"))
        self.archive("--db", server % "beacon_owner" + "/beacons", "--import", old)
        psql(server % "beacon_owner" + "/beacons", owner)
        north = server % "north" + "/beacons"
        mine = make_capture(self.path("n.bin"), "--pass", "10", "--seed", "32")
        theirs = make_capture(self.path("t.bin"), "--pass", "10", "--seed", "33")
        self.assertEqual(run(["archive", "--db", north, "--station", "north", mine],
                             self.dir).returncode, 0)
        r = run(["archive", "--db", north, "--station", "south", theirs], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn("row-level security", r.stderr.decode())
        for sql in ("DELETE FROM receptions", "DELETE FROM captures",
                    "UPDATE frames SET payload = '\\x00'", "DELETE FROM beacons"):
            with self.assertRaises(AssertionError, msg=sql):
                psql(north, sql)
        self.assertEqual(psql(north, "UPDATE captures SET name = 'x' WHERE station = 'south'"),
                         "")
        self.assertEqual(psql(north, "SELECT station, COUNT(*) FROM captures GROUP BY 1"
                                     " ORDER BY 1"), "north|1\nsouth|1\n")
        dashboards = docs_sql("-- A day's battery").split(";")
        for query in filter(str.strip, dashboards):
            self.assertTrue(psql(north, query), query)
        # combining is the owner's: stations' uploads of one noisy pass
        # combine nothing, the owner's --redecode combines them
        copies = {k: self.path("pass-%s.bin" % k) for k in ("north", "south")}
        subprocess.run([MAKE_CAPTURE, "--pass", "40", "--seed", "34"] +
                       sum((["--station", "%s:%d:1e-3" % (c, 40 + i)]
                            for i, c in enumerate(copies.values())), []),
                       check=True, capture_output=True)
        for k, capture in copies.items():
            r = run(["archive", "--db", server % k + "/beacons", "--station", k, capture],
                    self.dir)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertNotIn("combined", r.stderr.decode())
        combined = "SELECT COUNT(*) FROM frames WHERE verdict = 'combined'"
        self.assertEqual(psql(north, combined), "0\n")
        self.archive("--db", server % "beacon_owner" + "/beacons", "--redecode")
        self.assertGreater(int(psql(north, combined)), 10)


def main():
    global SERVER
    SERVER = test_servers.server_or_skip("postgresql")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)


if __name__ == "__main__":
    main()
