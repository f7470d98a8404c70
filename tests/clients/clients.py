#!/usr/bin/env python3
"""Real servers and their own load clients through Gorvane, 64 sessions at once,
with a second server of the same kind as the shadow (server 2).

    clients.py GORVANE_DIR CASE      CASE: one of those below

redis     redis-benchmark, 50 connections pipelining writes; the shadow's
          dataset must end equal to the live one's (DEBUG DIGEST).
redis-churn  redis-benchmark with a new connection for every request:
          thousands of sessions; the shadow must end equal all the same.
pool      8 connections to redis held open and used in turn, one idle pause
          longer than Gorvane's bounds; every answer checked, then the digests.
postgres  pgbench, 8 clients of the TPC-B-like script, the shadow stopped
          for 3 s meanwhile; the live clients go on, and the shadow's tables
          must end equal to the live ones'.
nginx     ab with keep-alive, 50 connections, fetching a static file;
          every response complete, and the shadow must have served every
          request too.
nginx-upload  the same, each request a PUT of 60 kB: live and shadow
          must each have taken every upload whole.
postgres-tls  pgbench making a TLS session for each of 320 transactions,
          8 at once, each checking its answer, without a shadow (one with
          other keys could read no copy): no "send() failed.", and Gorvane's
          descriptors back to its idle count at once.
nginx-mb, nginx-mb-one  answers of 1 MiB, 50 connections and one: the
          shadow's answers are many times its socket's buffers, and it
          must still serve every request and see no early end.
nginx-mb-slow, nginx-mb-one-slow  the same with the shadow sending each
          answer at 20 MB/s: it ends long after the client, and must
          still log every request.

The load is chosen so that the shadow's final state does not depend on how
the sessions' requests interleave there (Gorvane keeps each connection's
order, not the order across connections). Every server, client and Gorvane
runs in a process group of its own under a temporary directory, on private
free ports of 127.0.0.1, and every one is stopped, even on failure.
Missing tools fail the case: scripts/deps.sh clients installs them.
"""
import ctypes
import glob
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MAXCLIENTS = 64
CATCH_UP_S = 60   # for the shadow to apply what Gorvane still had for it
LOAD_S = 120      # for one run of a load client
STOP_S = 10       # for a stopped process to end
CASE_S = 200      # for a whole case: below CTest's timeout, so the cleanup runs

_libc = ctypes.CDLL(None, use_errno=True)


def overdue():
    raise AssertionError("the case ran over %d s" % CASE_S)


def die_with_parent():
    # A driver killed outright (a CTest timeout) takes its servers along.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def wait_for(what, test, seconds, alive=()):
    deadline = time.monotonic() + seconds
    while True:
        if test():
            return
        for p in alive:
            if has_exited(p):
                raise AssertionError("%s ended while waiting for %s" % (p.name, what))
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %d s waiting for %s" % (seconds, what))
        time.sleep(0.1)


def has_exited(p):
    """Whether p ended, without reaping it, so its group id stays ours."""
    if p.returncode is not None:
        return True
    return os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def group_members(pgid):
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry.name))
    return members


class Procs:
    """Processes started in groups of their own, each stopped by its signal."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.started = []

    def start(self, name, argv, stop=signal.SIGTERM, user=None, cwd=None, env=None):
        kw = {}
        if user is not None:
            entry = pwd.getpwnam(user)
            kw = dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])
        with open(self.tmp / (name + ".log"), "wb") as log:
            p = subprocess.Popen(argv, cwd=cwd or self.tmp, env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=die_with_parent, **kw)
        p.name, p.stop_signal, p.log = name, stop, self.tmp / (name + ".log")
        self.started.append(p)
        return p

    def stop(self, p):
        if getattr(p, "stopped", False):
            return
        p.stopped = True
        if p.returncode is None:
            try:
                os.killpg(p.pid, p.stop_signal)
                os.killpg(p.pid, signal.SIGCONT)  # one a test stopped takes it too
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + STOP_S
            while not has_exited(p) and time.monotonic() < deadline:
                time.sleep(0.05)
            try:
                os.killpg(p.pid, signal.SIGKILL)  # what is left of its group
            except (ProcessLookupError, PermissionError):
                pass
            p.wait()
        # Its members still hold the group id, so it is not yet anyone else's.
        deadline = time.monotonic() + STOP_S
        while group_members(p.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = group_members(p.pid)
        if left:
            raise AssertionError("%s left processes %s running" % (p.name, left))

    def stop_all(self):
        errors = []
        for p in reversed(self.started):
            try:
                self.stop(p)
            except AssertionError as e:
                errors.append(str(e))
        if errors:
            raise AssertionError("; ".join(errors))

    def logs(self):
        for p in self.started:
            text = p.log.read_text(errors="replace") if p.log.exists() else ""
            lines = text.splitlines()
            print("--- %s (%d lines, the last 30):" % (p.name, len(lines)))
            print("\n".join(lines[-30:]))


def tool(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if found is None:
        raise AssertionError("%s not found: scripts/deps.sh clients installs it" % name)
    return found


def run(argv, seconds=LOAD_S, **kw):
    """A client to its end: its output, which must follow status 0."""
    argv = [tool(argv[0])] + argv[1:]
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=seconds, start_new_session=True,
                              preexec_fn=die_with_parent, **kw)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("%s timed out after %d s; it printed:\n%s%s"
                             % (" ".join(argv), seconds, e.stdout or "", e.stderr or ""))
    if done.returncode != 0:
        raise AssertionError("%s ended with status %d:\n%s%s"
                             % (" ".join(argv), done.returncode, done.stdout, done.stderr))
    return done.stdout + done.stderr


def self_signed(d, owner=None):
    """A certificate for 127.0.0.1 and its key, made now in d: their paths."""
    cert, key = d / "cert.pem", d / "key.pem"
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)], 30)
    key.chmod(0o600)
    if owner:
        for f in (cert, key):
            shutil.chown(f, owner, owner)
    return cert, key


# --- Gorvane ---

class Gorvane:
    def __init__(self, procs, exe, live_port, shadow_port=None):
        """Without a shadow port, server 2 is off."""
        self.dir = procs.tmp / "gorvane"
        self.dir.mkdir()
        self.port = free_port()
        (self.dir / "Gorvane.txt").write_text(
            "# relay both ways, a shadow behind unless off, many sessions at once\n"
            "0\n%d\n0\n0\n0\n%d\n127.0.0.1\n%d\n127.0.0.1\n%d\n%d\n"
            % (shadow_port is None, self.port, live_port, shadow_port or free_port(), MAXCLIENTS))
        self.procs = procs
        self.proc = procs.start("gorvane", [str(exe)], cwd=self.dir)
        wait_for("Gorvane to listen on %d" % self.port, lambda: listening(self.port), 10,
                 alive=[self.proc])

    def log(self):
        return self.proc.log.read_text(errors="replace")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def check(self, sessions=None):
        """Every session ended cleanly and no shadow was dropped; then stopped."""
        accepted = re.compile(r"Accepted connection from host 127\.0\.0\.1 and port \d+\.$")
        ended = re.compile(r"127\.0\.0\.1:\d+: Error while communicating with the client\.$")
        quiet = "select() timed out."  # no new client for 10 s: a slow shadow's wait

        def all_ended():
            lines = self.log().splitlines()
            return sum(1 for l in lines if accepted.match(l)) == sum(1 for l in lines if ended.match(l))
        wait_for("every session to end", all_ended, 20, alive=[self.proc])
        lines = self.log().splitlines()
        odd = [l for l in lines if not (accepted.match(l) or ended.match(l) or l == quiet)]
        assert not odd, "Gorvane printed:\n" + "\n".join(odd[:20])
        count = sum(1 for l in lines if accepted.match(l))
        if sessions is not None:
            assert count == sessions, "%d sessions, not %d" % (count, sessions)
        self.procs.stop(self.proc)
        assert self.proc.returncode == -signal.SIGTERM, \
            "Gorvane ended with %s when stopped" % self.proc.returncode
        return count


# --- redis ---

def redis_cli(port, *args, seconds=10):
    return run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), *args], seconds).strip()


def start_redis(procs, name):
    d = procs.tmp / name
    d.mkdir()
    port = free_port()
    p = procs.start(name, [tool("redis-server"), "--port", str(port), "--bind", "127.0.0.1",
                           "--save", "", "--appendonly", "no", "--enable-debug-command", "yes",
                           "--dir", str(d), "--logfile", "", "--daemonize", "no"], cwd=d)
    wait_for(name + " to answer", lambda: listening(port) and _pong(port), 20, alive=[p])
    return port


def _pong(port):
    try:
        return redis_cli(port, "PING", seconds=5) == "PONG"
    except AssertionError:
        return False


def shadow_digest_equal(live, shadow):
    want = redis_cli(live, "DEBUG", "DIGEST")
    got = [None]

    def same():
        got[0] = redis_cli(shadow, "DEBUG", "DIGEST")
        return got[0] == want
    try:
        wait_for("the shadow's digest", same, CATCH_UP_S)
    except AssertionError:
        raise AssertionError("shadow digest %s, live %s; live has %s keys, the shadow %s"
                             % (got[0], want, redis_cli(live, "DBSIZE"), redis_cli(shadow, "DBSIZE")))
    assert want != "0" * 40, "the live dataset is empty"


def case_redis(procs, exe):
    live, shadow = start_redis(procs, "live"), start_redis(procs, "shadow")
    gorvane = Gorvane(procs, exe, live, shadow)
    requests = 200000
    # Keys drawn from a space far larger than the requests: nearly every SET
    # makes a key of its own, so a lost one shows in the shadow's dataset.
    out = run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(gorvane.port), "-c", "50",
               "-P", "16", "-n", str(requests), "-r", "100000000", "-t", "set,lpush,incr", "-q"])
    print(out)
    for test in ("SET", "LPUSH", "INCR"):
        assert re.search(r"^%s: [\d.]+ requests per second" % test, out, re.M), \
            "no result for %s:\n%s" % (test, out)
    assert not re.search(r"err", out, re.I), out
    # Each request applied once on the live server: the pipelines lost nothing.
    assert redis_cli(live, "LLEN", "mylist") == str(requests)
    total = redis_cli(live, "EVAL", "local s = 0 for _, k in ipairs(redis.call('KEYS', "
                      "'counter:*')) do s = s + redis.call('GET', k) end return s", "0")
    assert total == str(requests), "the counters add up to %s" % total
    shadow_digest_equal(live, shadow)
    sessions = gorvane.check()
    assert sessions >= 150, "%d sessions for 3 tests of 50 connections" % sessions


def case_redis_churn(procs, exe):
    live, shadow = start_redis(procs, "live"), start_redis(procs, "shadow")
    gorvane = Gorvane(procs, exe, live, shadow)
    requests = 4000
    # A new connection for every request: thousands of sessions, each ending
    # in the background while the next ones start.
    out = run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(gorvane.port), "-c", "50",
               "-k", "0", "-n", str(requests), "-t", "incr,lpush", "-q"])
    print(out)
    for test in ("INCR", "LPUSH"):
        assert re.search(r"^%s: [\d.]+ requests per second" % test, out, re.M), \
            "no result for %s:\n%s" % (test, out)
    assert not re.search(r"err", out, re.I), out
    assert redis_cli(live, "GET", "counter:__rand_int__") == str(requests)
    assert redis_cli(live, "LLEN", "mylist") == str(requests)
    shadow_digest_equal(live, shadow)
    sessions = gorvane.check()
    assert sessions >= 2 * requests, "%d sessions for %d requests" % (sessions, 2 * requests)


def case_pool(procs, exe):
    live, shadow = start_redis(procs, "live"), start_redis(procs, "shadow")
    gorvane = Gorvane(procs, exe, live, shadow)
    size, rounds = 8, 100
    pool = [socket.create_connection(("127.0.0.1", gorvane.port), timeout=10) for _ in range(size)]
    buffers = [b""] * size

    def reply(c):
        while b"\r\n" not in buffers[c]:
            data = pool[c].recv(65536)
            assert data, "connection %d ended" % c
            buffers[c] += data
        line, buffers[c] = buffers[c].split(b"\r\n", 1)
        if line.startswith(b"$"):
            n = int(line[1:])
            while len(buffers[c]) < n + 2:
                data = pool[c].recv(65536)
                assert data, "connection %d ended" % c
                buffers[c] += data
            line, buffers[c] = buffers[c][:n], buffers[c][n + 2:]
        return line

    def command(*words):
        out = b"*%d\r\n" % len(words)
        for w in words:
            w = str(w).encode()
            out += b"$%d\r\n%s\r\n" % (len(w), w)
        return out

    try:
        step = 0
        for r in range(rounds):
            if r == rounds // 2:
                # Idle past Gorvane's 10 s bounds: a pool's idle connection is not cut.
                time.sleep(11)
                pool[0].sendall(command("INFO", "clients"))
                info = reply(0)
                # Each connection its own session, with its own server 1 connection.
                assert b"connected_clients:%d\r\n" % size in info, info
            for c in range(size):
                step += 1
                pool[c].sendall(command("INCR", "pool:%d" % c) + command("RPUSH", "seq:%d" % c, step)
                                + command("INCR", "total"))
                got = [reply(c) for _ in range(3)]
                want = [b":%d" % (r + 1), b":%d" % (r + 1), b":%d" % step]
                assert got == want, "round %d, connection %d: %s, not %s" % (r, c, got, want)
    finally:
        for s in pool:
            s.close()
    shadow_digest_equal(live, shadow)
    assert redis_cli(shadow, "GET", "total") == str(size * rounds)
    gorvane.check(sessions=size)


# --- PostgreSQL ---

def postgres_user():
    """Who runs the servers: PostgreSQL refuses root."""
    if os.geteuid() != 0:
        return None
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        raise AssertionError("no postgres system user: scripts/deps.sh clients installs PostgreSQL")
    return "postgres"


def pg_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    if not found:
        raise AssertionError("no /usr/lib/postgresql/*/bin/postgres: scripts/deps.sh clients installs it")
    return Path(found[-1]).parent


PG_ENV = dict(os.environ, PGSSLMODE="disable", PGUSER="postgres", PGDATABASE="postgres",
              PGCONNECT_TIMEOUT="10")
for _v in ("PGHOST", "PGPORT", "PGPASSWORD", "PGSERVICE", "PGOPTIONS"):
    PG_ENV.pop(_v, None)


def psql(port, sql, seconds=30):
    return run(["psql", "-h", "127.0.0.1", "-p", str(port), "-XAtq", "-v", "ON_ERROR_STOP=1",
                "-c", sql], seconds, env=PG_ENV).strip()


def start_postgres(procs, name, bindir, user, settings=()):
    d = procs.tmp / name
    d.mkdir()
    if user:
        shutil.chown(d, user, user)
    data = d / "data"
    init = procs.start(name + "-initdb", [str(bindir / "initdb"), "-D", str(data), "-U", "postgres",
                                          "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"],
                       user=user, cwd=d)
    wait_for(name + "'s initdb", lambda: has_exited(init), 60)
    procs.stop(init)
    assert init.returncode == 0, "initdb failed:\n" + init.log.read_text(errors="replace")
    port = free_port()
    p = procs.start(name, [str(bindir / "postgres"), "-D", str(data), "-p", str(port), "-k", str(d),
                           "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off",
                           "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                           "-c", "max_connections=40", *settings],
                    stop=signal.SIGINT, user=user, cwd=d)

    def ready():
        try:
            return listening(port) and psql(port, "select 1", 5) == "1"
        except AssertionError:
            return False
    wait_for(name + " to answer", ready, 30, alive=[p])
    return port, p


# Every table in a fixed order; pgbench_history has no key, and its mtime
# is the time each server ran the insert.
PG_TABLES = {
    "pgbench_accounts": "aid",
    "pgbench_branches": "bid",
    "pgbench_tellers": "tid",
    "pgbench_history": None,
}


def pg_digest(port):
    parts = []
    for table, key in PG_TABLES.items():
        if key:
            parts.append("(select count(*) || ':' || md5(coalesce(string_agg(t::text, ';' order by %s), ''))"
                         " from %s t)" % (key, table))
        else:
            parts.append("(select count(*) || ':' || md5(coalesce(string_agg("
                         "concat_ws(',', tid, bid, aid, delta), ';' order by tid, bid, aid, delta), ''))"
                         " from %s)" % table)
    return psql(port, "select " + " || ' ' || ".join(parts)).split()


def case_postgres(procs, exe):
    bindir, user = pg_bin(), postgres_user()
    live, _ = start_postgres(procs, "live", bindir, user)
    shadow, shadow_proc = start_postgres(procs, "shadow", bindir, user)
    for port in (live, shadow):
        run(["pgbench", "-i", "-q", "-s", "1", "-h", "127.0.0.1", "-p", str(port)], env=PG_ENV)
    assert pg_digest(live) == pg_digest(shadow), "the two initial databases differ"
    gorvane = Gorvane(procs, exe, live, shadow)
    clients, seconds = 8, 8
    # No vacuum: its truncate of pgbench_history, a session of its own,
    # could reach the shadow after the clients' first inserts.
    bench = procs.start("pgbench", [tool("pgbench"), "-n", "-c", str(clients), "-j", "4",
                                    "-T", str(seconds), "-h", "127.0.0.1", "-p", str(gorvane.port)],
                        env=PG_ENV)
    # The shadow stopped for 3 s, as by a long lock or a slow disk: the live
    # clients go on meanwhile, and the shadow catches up once it runs again.
    time.sleep(2)
    os.killpg(shadow_proc.pid, signal.SIGSTOP)
    try:
        before = int(psql(live, "select count(*) from pgbench_history"))
        time.sleep(3)
        during = int(psql(live, "select count(*) from pgbench_history")) - before
    finally:
        os.killpg(shadow_proc.pid, signal.SIGCONT)
    wait_for("pgbench to end", lambda: has_exited(bench), seconds + LOAD_S)
    procs.stop(bench)
    out = bench.log.read_text(errors="replace")
    print(out)
    print("%d transactions while the shadow was stopped" % during)
    assert bench.returncode == 0, "pgbench ended with status %d" % bench.returncode
    assert during >= 50, "%d transactions on the live server while the shadow was stopped" % during
    m = re.search(r"number of transactions actually processed: (\d+)$", out, re.M)
    assert m, out
    done = int(m.group(1))
    failed = re.search(r"number of failed transactions: (\d+)", out)
    assert failed is None or failed.group(1) == "0", out
    want = pg_digest(live)
    assert want[3].startswith("%d:" % done), "live history: %s" % want[3]
    got = [None]

    def same():
        got[0] = pg_digest(shadow)
        return got[0] == want
    try:
        wait_for("the shadow's tables", same, CATCH_UP_S)
    except AssertionError:
        raise AssertionError("tables (count:md5) of %s: live %s, shadow %s"
                             % (", ".join(PG_TABLES), want, got[0]))
    # pgbench's scale query, then one session per client.
    gorvane.check(sessions=clients + 1)


# Each transaction checks its answer and that it came over TLS: a wrong one
# divides by zero, which fails it.
PG_CHECK = """\
\\set n random(1, 1000000000)
SELECT :n * 2 AS twice, (SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid())::int AS tls \\gset
\\if :twice != 2 * :n or :tls != 1
SELECT 1 / 0;
\\endif
"""


def case_postgres_tls(procs, exe):
    bindir, user = pg_bin(), postgres_user()
    certs = procs.tmp / "certs"
    certs.mkdir()
    cert, key = self_signed(certs, user)
    live, _ = start_postgres(procs, "live", bindir, user,
                             ["-c", "ssl=on", "-c", "ssl_cert_file=%s" % cert, "-c", "ssl_key_file=%s" % key])
    gorvane = Gorvane(procs, exe, live)
    idle = gorvane.descriptors()
    (procs.tmp / "check.sql").write_text(PG_CHECK)
    clients, each = 8, 40
    # A new session for every transaction, each ending with both sides'
    # last records: the client's socket is closed before the server's comes.
    out = run(["pgbench", "-n", "-C", "-c", str(clients), "-j", "4", "-t", str(each),
               "-f", str(procs.tmp / "check.sql"), "-h", "127.0.0.1", "-p", str(gorvane.port)],
              env=dict(PG_ENV, PGSSLMODE="require"))
    done = time.monotonic()
    print(out)
    m = re.search(r"number of transactions actually processed: (\d+)/(\d+)$", out, re.M)
    assert m and m.group(1) == m.group(2) == str(clients * each), out
    failed = re.search(r"number of failed transactions: (\d+)", out)
    assert failed is None or failed.group(1) == "0", out
    wait_for("Gorvane's descriptors back to %d" % idle, lambda: gorvane.descriptors() <= idle, 2)
    print("descriptors back to %d within %.2f s of the load" % (idle, time.monotonic() - done))
    # pgbench's first session asks for the server's settings.
    gorvane.check(sessions=clients * each + 1)


# --- nginx ---

NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 512; }}
http {{
    log_format sizes '$request_method $uri $status $request_length $body_bytes_sent';
    access_log {d}/access.log sizes;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    keepalive_requests 100000;
    keepalive_timeout 60s;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        {extra}
        location /up/ {{
            dav_methods PUT;
            client_max_body_size 1m;
            client_body_buffer_size 1m;
        }}
    }}
}}
"""


def start_nginx(procs, name, files, extra=""):
    """An nginx serving files from a directory of its own, and its access log;
    extra is more of its server's configuration."""
    d = procs.tmp / name
    www = d / "www"
    (www / "up").mkdir(parents=True)
    (www / "up").chmod(0o777)  # written by the workers, unprivileged when started as root
    for f, data in files.items():
        (www / f).write_bytes(data)
    port = free_port()
    (d / "nginx.conf").write_text(NGINX_CONF.format(d=d, port=port, www=www, extra=extra))
    p = procs.start(name, [tool("nginx"), "-p", str(d), "-c", str(d / "nginx.conf"),
                           "-e", str(d / "error.log")], cwd=d)
    wait_for(name + " to listen", lambda: listening(port), 20, alive=[p])
    return port, d


def access_log(d):
    """(method, uri, status, request length, answer's body length) of each
    request a server logged as done."""
    try:
        text = (d / "access.log").read_text(errors="replace")
    except FileNotFoundError:
        return []
    return [(m, u, st, int(n), int(b))
            for m, u, st, n, b in re.findall(r"^(\S+) (\S+) (\d+) (\d+) (\d+)$", text, re.M)]


def served(d, method, path, least, answer):
    """The requests a server logged as done whole: a success, the request at
    least that long, and all of the answer's body sent."""
    return sum(1 for m, u, status, n, b in access_log(d)
               if (m, u) == (method, path) and status in ("200", "201", "204") and n >= least and b == answer)


def logged(d, answer):
    """What a server logged, by status, whole answers apart, for a message."""
    counts = {}
    for _, _, status, _, sent in access_log(d):
        whole = "whole" if sent == answer else "cut short"
        counts[(status, whole)] = counts.get((status, whole), 0) + 1
    return ", ".join("%d %s of status %s" % (n, whole, status) for (status, whole), n in sorted(counts.items())) \
        or "nothing"


def pattern(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


SLOW_SHADOW = "limit_rate 20m;"  # nginx sends each answer at 20 MB/s


def nginx_run(procs, exe, method, requests, upload=0, clients=50, size=20000, shadow_conf=""):
    """ab with keep-alive, clients connections at once, through Gorvane; live
    and shadow must each log every request whole."""
    body = pattern(size)
    live, live_dir = start_nginx(procs, "live", {"file.bin": body})
    shadow, shadow_dir = start_nginx(procs, "shadow", {"file.bin": body}, shadow_conf)
    gorvane = Gorvane(procs, exe, live, shadow)
    sent = bytes(reversed(body)) * (upload // len(body))
    if method == "PUT":
        path, answer = "/up/file.bin", b""
        (procs.tmp / "upload.bin").write_bytes(sent)
        extra = ["-u", str(procs.tmp / "upload.bin"), "-T", "application/octet-stream"]
    else:
        path, answer, extra = "/file.bin", body, []
    out = run(["ab", "-k", "-c", str(clients), "-n", str(requests), "-s", "30", *extra,
               "http://127.0.0.1:%d%s" % (gorvane.port, path)])
    print(out)

    def field(name):
        m = re.search(r"^%s:\s+(\d+)" % re.escape(name), out, re.M)
        assert m, "ab printed no %s:\n%s" % (name, out)
        return int(m.group(1))
    # A server that cannot read its files answers 403, which ab counts apart.
    assert "Non-2xx responses" not in out, out
    assert field("Document Length") == len(answer)
    assert field("Complete requests") == requests
    assert field("Failed requests") == 0
    assert field("Keep-Alive requests") == requests
    assert field("HTML transferred") == requests * len(answer)
    # Each request whole, uploads too, on both servers. nginx logs a request
    # once its answer is sent, so the last lines may come after ab's end,
    # long after for a slow shadow.
    for name, d in (("live", live_dir), ("shadow", shadow_dir)):
        try:
            wait_for("the %s server to log every request whole" % name,
                     lambda: served(d, method, path, len(sent), len(answer)) == requests, CATCH_UP_S)
        except AssertionError as e:
            raise AssertionError("%s; it logged %s" % (e, logged(d, len(answer))))
    if sent:
        for d in (live_dir, shadow_dir):
            assert (d / "www" / "up" / "file.bin").read_bytes() == sent, "%s's upload differs" % d.name
    gorvane.check(sessions=clients)


# Each nginx case: its method, requests, upload size, connections, answer
# size and the shadow's extra configuration.
NGINX_CASES = {
    "nginx": dict(method="GET", requests=50000),
    "nginx-upload": dict(method="PUT", requests=10000, upload=64 << 10),
    "nginx-mb": dict(method="GET", requests=5000, size=1 << 20),
    "nginx-mb-one": dict(method="GET", requests=300, clients=1, size=1 << 20),
    "nginx-mb-slow": dict(method="GET", requests=5000, size=1 << 20, shadow_conf=SLOW_SHADOW),
    # One connection's answers at 20 MB/s take 52 ms each: 150 of them end
    # within the 10 s that server 2 is given after the client's end.
    "nginx-mb-one-slow": dict(method="GET", requests=150, clients=1, size=1 << 20, shadow_conf=SLOW_SHADOW),
}


CASES = {name[len("case_"):].replace("_", "-"): f for name, f in globals().items() if name.startswith("case_")}
CASES.update({name: lambda procs, exe, kw=kw: nginx_run(procs, exe, **kw) for name, kw in NGINX_CASES.items()})


def main():
    exe, name = Path(sys.argv[1]).resolve() / "Gorvane", sys.argv[2]
    if name not in CASES:
        sys.exit("no case %s; cases: %s" % (name, ", ".join(CASES)))
    # CTest's stop, or a ^C, still runs the cleanup below, and so does a case
    # that runs too long, before CTest's own timeout kills this driver.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    signal.signal(signal.SIGALRM, lambda *_: overdue())
    signal.alarm(CASE_S)
    tmp = Path(tempfile.mkdtemp(prefix="gorvane-clients-%s-" % name))
    # Servers that drop root (nginx's workers, PostgreSQL) must reach their files.
    tmp.chmod(0o755)
    procs = Procs(tmp)
    started = time.monotonic()
    try:
        CASES[name](procs, exe)
        procs.stop_all()
    except Exception as e:  # a socket's timeout as much as a failed check
        procs.logs()
        sys.exit("clients %s failed: %s" % (name, e))
    finally:
        try:
            procs.stop_all()
        except AssertionError as e:
            print(e)
        shutil.rmtree(tmp, ignore_errors=True)
    print("clients %s: passed in %.1f s" % (name, time.monotonic() - started))


if __name__ == "__main__":
    main()
