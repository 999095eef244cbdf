#!/usr/bin/env python3
"""Throwaway database servers for the tests: a PostgreSQL cluster and an
InfluxDB, each started once per test run (a CTest fixture) and removed at its
end.

    test_servers.py start postgresql|influxdb STATE_DIR
    test_servers.py stop  postgresql|influxdb STATE_DIR

A server runs as an unprivileged user (initdb refuses root; under root the
server's own system user, else the caller), with every file of it in a
temporary folder of its own that that user owns, and listens on 127.0.0.1 only,
on a port that was free. `start` leaves STATE_DIR/NAME.json: where the tests
reach the server ("uri"; for InfluxDB also "database"), or, when the server is
not installed here, "skip", the one line a test prints before it skips. A
server that is installed but does not come up fails the fixture. `stop` stops
the server, removes its folder and the state file; it also ends a server that
an interrupted run left behind, so `start` calls it first.

The checks read the state through server_or_skip(name).
"""

import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

# The exit status of a check that skipped: CTest's SKIP_RETURN_CODE.
SKIP_STATUS = 77

PG_BIN = "/usr/lib/postgresql/15/bin"
STARTUP_SECONDS = 60


def free_port():
    """A loopback port that nothing listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_user(preferred):
    """The account the server runs as: the caller unless that is root, then
    the server's own system user, or nobody."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.geteuid())
    for name in (preferred, "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise SystemExit("test_servers: no unprivileged user to run the server as")


def passable_by(user, path):
    """True when user may pass through every folder down to path."""
    path = os.path.abspath(path)
    while True:
        st = os.stat(path)
        if st.st_uid == user.pw_uid:
            ok = st.st_mode & 0o100
        elif st.st_gid == user.pw_gid:
            ok = st.st_mode & 0o010
        else:
            ok = st.st_mode & 0o001
        if not ok:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def private_folder(prefix, user):
    """A temporary folder that only the server's user may enter, in the
    temporary folder of the run when that user may pass through it (a
    TMPDIR under /root would not let it), else in /tmp."""
    parent = tempfile.gettempdir()
    if not passable_by(user, parent):
        parent = "/tmp"
    folder = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chown(folder, user.pw_uid, user.pw_gid)
    return folder


def as_user(user):
    """Popen arguments that run a program as user, in a clean environment."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", "LC_ALL": "C", "HOME": "/"}
    if os.geteuid() != 0:
        return {"env": env}
    return {"env": env, "user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}


def run_as(user, args, cwd):
    """Runs a program to its end as user; its output goes into the failure."""
    r = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, **as_user(user))
    if r.returncode != 0:
        raise SystemExit("test_servers: %s failed (%d):\n%s%s"
                         % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def write_state(state_dir, name, state):
    os.makedirs(state_dir, exist_ok=True)
    path = os.path.join(state_dir, name + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(path + ".tmp", path)


def read_state(state_dir, name):
    try:
        with open(os.path.join(state_dir, name + ".json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


# ---- PostgreSQL 15: initdb into the folder, pg_ctl start on a free port


def start_postgresql(state_dir, fsync=False):
    """A throwaway cluster; without fsync (the default) unless asked, since
    the tests need no durability and a synced commit only slows them."""
    if not os.access(os.path.join(PG_BIN, "initdb"), os.X_OK):
        return {"skip": "SKIP: PostgreSQL server not installed (Debian: postgresql)"}
    user = server_user("postgres")
    folder = private_folder("beacon-pg-", user)
    data = os.path.join(folder, "data")
    state = {"folder": folder, "data": data, "user": user.pw_name}
    write_state(state_dir, "postgresql", state)
    # Trust is safe here: the cluster is reachable from this machine only,
    # holds nothing, and lives as long as the test run.
    run_as(user, [PG_BIN + "/initdb", "-D", data, "-U", "beacon", "--auth=trust",
                  "--no-locale", "-E", "UTF8", "--no-sync"], folder)
    for _ in range(5):
        port = free_port()
        # No Unix socket: the system's socket folder is not the user's to write.
        options = ("-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories='' "
                   "-c fsync=%s" % (port, "on" if fsync else "off"))
        r = subprocess.run([PG_BIN + "/pg_ctl", "-D", data, "-l", os.path.join(folder, "log"),
                            "-o", options, "-w", "-t", str(STARTUP_SECONDS), "start"],
                           cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, **as_user(user))
        if r.returncode == 0:
            break
    else:
        with open(os.path.join(folder, "log")) as f:
            raise SystemExit("test_servers: PostgreSQL did not start:\n" + f.read())
    state["port"] = port
    write_state(state_dir, "postgresql", state)
    run_as(user, [PG_BIN + "/createdb", "-h", "127.0.0.1", "-p", str(port), "-U", "beacon",
                  "beacon_test"], folder)
    state["uri"] = "postgresql://beacon@127.0.0.1:%d/beacon_test" % port
    return state


def stop_postgresql(state):
    user = server_user(state.get("user", "postgres"))
    if os.path.exists(os.path.join(state["data"], "postmaster.pid")):
        subprocess.run([PG_BIN + "/pg_ctl", "-D", state["data"], "-m", "immediate", "-w",
                        "stop"], cwd="/", stdin=subprocess.DEVNULL, capture_output=True,
                       **as_user(user))


# ---- InfluxDB 1.6: influxd with a configuration of its own

INFLUX_CONFIG = """\
reporting-disabled = true
bind-address = "127.0.0.1:{rpc_port}"

[meta]
  dir = "{folder}/meta"
  logging-enabled = false

[data]
  dir = "{folder}/data"
  wal-dir = "{folder}/wal"
  query-log-enabled = false

[monitor]
  store-enabled = false

[subscriber]
  enabled = false

[continuous_queries]
  enabled = false

[http]
  enabled = true
  bind-address = "127.0.0.1:{http_port}"
  auth-enabled = false
  log-enabled = false
  pprof-enabled = false

[logging]
  level = "warn"
  suppress-logo = true
"""


def influx_query(url, q):
    data = urllib.parse.urlencode({"q": q}).encode()
    with urllib.request.urlopen(url + "/query", data=data, timeout=10) as r:
        return json.load(r)


def influx_ready(url, process):
    """Waits for /ping to answer; False when the server died or never did."""
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with urllib.request.urlopen(url + "/ping", timeout=2) as r:
                if r.status == 204:
                    return True
        except OSError:
            time.sleep(0.1)
    return False


def start_influxdb(state_dir):
    influxd = shutil.which("influxd")
    if influxd is None:
        return {"skip": "SKIP: InfluxDB server not installed (Debian: influxdb)"}
    user = server_user("influxdb")
    folder = private_folder("beacon-influx-", user)
    state = {"folder": folder, "user": user.pw_name}
    write_state(state_dir, "influxdb", state)
    for _ in range(5):
        http_port, rpc_port = free_port(), free_port()
        config = os.path.join(folder, "influxdb.conf")
        with open(config, "w") as f:
            f.write(INFLUX_CONFIG.format(folder=folder, http_port=http_port, rpc_port=rpc_port))
        # Its own session and no terminal or pipe of the fixture's: CTest
        # waits for whatever holds the test's output open.
        with open(os.path.join(folder, "log"), "ab") as log:
            process = subprocess.Popen([influxd, "-config", config], cwd=folder,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True, **as_user(user))
        url = "http://127.0.0.1:%d" % http_port
        state["pid"] = process.pid
        write_state(state_dir, "influxdb", state)
        if influx_ready(url, process):
            break
        if process.poll() is None:
            process.kill()
        process.wait()
    else:
        with open(os.path.join(folder, "log")) as f:
            raise SystemExit("test_servers: InfluxDB did not start:\n" + f.read())
    state.update(uri=url, database="beacon_test")
    influx_query(url, "CREATE DATABASE beacon_test")
    return state


def stop_influxdb(state):
    pid = state.get("pid")
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)


SERVERS = {
    "postgresql": (start_postgresql, stop_postgresql),
    "influxdb": (start_influxdb, stop_influxdb),
}


def stop(name, state_dir):
    state = read_state(state_dir, name)
    if state is None:
        return
    if "folder" in state:
        SERVERS[name][1](state)
        shutil.rmtree(state["folder"], ignore_errors=True)
    os.remove(os.path.join(state_dir, name + ".json"))


def start(name, state_dir):
    stop(name, state_dir)
    state = SERVERS[name][0](state_dir)
    write_state(state_dir, name, state)
    print(state.get("skip") or "%s: %s" % (name, state["uri"]))


def server_or_skip(name):
    """The state of a started server, for a check; a check whose server is
    missing says so on a line of its own and ends with SKIP_STATUS."""
    state_dir = os.environ.get("BEACON_TEST_SERVERS")
    state = read_state(state_dir, name) if state_dir else None
    if state is None:
        print("SKIP: no %s fixture ran (BEACON_TEST_SERVERS unset or empty)" % name)
        sys.exit(SKIP_STATUS)
    if "skip" in state:
        print(state["skip"])
        sys.exit(SKIP_STATUS)
    return state


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("start", "stop") or sys.argv[2] not in SERVERS:
        raise SystemExit(__doc__)
    action, name, state_dir = sys.argv[1:]
    if action == "start":
        try:
            start(name, state_dir)
        except BaseException:
            stop(name, state_dir)  # nothing stays behind a start that failed half way
            raise
    else:
        stop(name, state_dir)


if __name__ == "__main__":
    main()
