#!/usr/bin/env python3
"""The throwaway servers of the test fixtures (support/test_servers.py), as
the checks that use them rely on them: each answers on the address it was
given, listens on 127.0.0.1 only, and runs as no privileged user.

Run from CTest as `test_servers_check.py CLASS` with BEACON_TEST_SERVERS
naming the fixtures' state folder. A server that is not installed here is
said so on a line of its own, and the check is skipped.

- PostgreSQL: psql reaches the cluster's database by its URI; version 15.
- InfluxDB: /ping and /query answer; version 1.6.
"""

import json
import os
import subprocess
import sys
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import test_servers  # noqa: E402

PG_BIN = test_servers.PG_BIN
STATE = None  # the server of the class being run, once main() has found it


def listening_addresses(port):
    """The local addresses of the sockets listening on port, IPv4 and IPv6,
    as /proc/net shows them (hex)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                address, hex_port = local.split(":")
                if state == "0A" and int(hex_port, 16) == port:
                    found.append(address)
    return found


def owner_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    raise AssertionError("no Uid in /proc/%d/status" % pid)


class ServerCase(unittest.TestCase):
    def assert_loopback_only(self, port):
        # 127.0.0.1 as /proc/net/tcp writes it: its four bytes in host order.
        self.assertEqual(listening_addresses(port), ["0100007F"])

    def assert_unprivileged(self, pid):
        self.assertNotEqual(owner_uid(pid), 0)


class PostgreSQL(ServerCase):
    def test_reachable_by_its_uri_on_loopback_as_no_root(self):
        state = STATE
        r = subprocess.run([PG_BIN + "/psql", state["uri"], "-XAtc", "SHOW server_version"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("15"), r.stdout)
        self.assert_loopback_only(state["port"])
        with open(os.path.join(state["data"], "postmaster.pid")) as f:
            self.assert_unprivileged(int(f.readline()))


class InfluxDB(ServerCase):
    def test_reachable_by_its_url_on_loopback_as_no_root(self):
        state = STATE
        with urllib.request.urlopen(state["uri"] + "/ping", timeout=10) as r:
            self.assertEqual(r.status, 204)
            self.assertTrue(r.headers["X-Influxdb-Version"].startswith("1.6"))
        q = urllib.parse.urlencode({"q": "SHOW DATABASES"})
        with urllib.request.urlopen(state["uri"] + "/query?" + q, timeout=10) as r:
            databases = json.load(r)["results"][0]["series"][0]["values"]
        self.assertIn([state["database"]], databases)
        self.assert_loopback_only(int(state["uri"].rsplit(":", 1)[1]))
        self.assert_unprivileged(state["pid"])


def main():
    global STATE
    if len(sys.argv) != 2 or sys.argv[1] not in ("PostgreSQL", "InfluxDB"):
        raise SystemExit("usage: test_servers_check.py PostgreSQL|InfluxDB")
    STATE = test_servers.server_or_skip(sys.argv[1].lower())
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
