#!/usr/bin/env python3
"""Gorvane side by side with the relays users pick instead, on loopback.

Usage: bench.py --gorvane PATH [--quick] [--rows NAME,...] [--scenarios NAME,...] [--reps N]

Every contender runs in the same run and the ratios are computed from it.
Prints the Markdown tables, then the ratios against the targets. Exits 1
when a server got any bytes other than the ones sent (a sink's count, an
HTTP request's SHA-256, a redis-server's count of commands), a client did
not finish without error, or a run did not finish; speed itself is never a
reason to fail.
"""
import argparse
import glob
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
WAIT = 60.0  # bound on every single wait for a peer or a helper
BLOCK = bytes(range(256)) * 256  # 64 KiB of every byte value
MIB = 1 << 20
CHUNK = 256  # Gorvane's receive unit


class Failure(Exception):
    pass


# ---------------------------------------------------------------- helpers
# Sinks and the echo server run as separate processes so that they never
# share an interpreter lock with the client.

def helper_main(role, expected):
    srv = socket.socket()
    srv.bind((HOST, 0))
    srv.listen(1)
    srv.settimeout(WAIT)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(10 * WAIT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print("accepted", flush=True)
    buf = bytearray(MIB)
    view = memoryview(buf)
    total = 0
    receives = 0
    while True:
        n = conn.recv_into(buf)
        receives += 1
        if n == 0:
            break
        if role == "echo":
            conn.sendall(view[:n])
        total += n
        if expected and total >= expected and total - n < expected:
            print("done", total, time.monotonic(), flush=True)
    print("eof", total, receives, flush=True)


def http_main(path):
    """A small HTTP/1.1 server: GET sends the file at path, PUT takes a body
    and answers with its SHA-256. When a connection is over it says the
    SHA-256 and length of every byte that came in on it."""
    srv = socket.socket()
    srv.bind((HOST, 0))
    srv.listen(4)
    print(srv.getsockname()[1], flush=True)
    lock = threading.Lock()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=http_connection, args=(conn, path, lock), daemon=True).start()


def http_connection(conn, path, lock):
    seen = hashlib.sha256()
    count = 0
    pending = b""

    def more():
        nonlocal count
        data = conn.recv(MIB)
        if not data:
            raise EOFError
        seen.update(data)
        count += len(data)
        return data

    try:
        while True:
            while b"\r\n\r\n" not in pending:
                pending += more()
            head, pending = pending.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
            if lines[0].startswith("PUT "):
                if fields.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                body = hashlib.sha256()
                left = int(fields.get("content-length", "0"))
                while left > 0:
                    pending = pending or more()
                    piece, pending = pending[:left], pending[left:]
                    body.update(piece)
                    left -= len(piece)
                answer = (body.hexdigest() + "\n").encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(answer), answer))
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % os.path.getsize(path))
                with open(path, "rb") as f:
                    conn.sendfile(f)
    except (OSError, EOFError):
        pass
    finally:
        conn.close()
        with lock:
            print("request", seen.hexdigest(), count, flush=True)


class Helper:
    """A sink (counts bytes) or echo server (also sends them back)."""

    def __init__(self, role, expected):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--role", role, str(expected)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, start_new_session=True)
        self.buf = b""
        self.port = int(self.line()[0])

    def line(self, limit=WAIT):
        deadline = time.monotonic() + limit
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("a helper said nothing in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                data = os.read(self.proc.stdout.fileno(), 4096)
                if not data:
                    raise Failure("a helper ended early")
                self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode().split()

    def expect(self, word, limit=WAIT):
        got = self.line(limit)
        if got[0] != word:
            raise Failure("helper said %s, not %s" % (got, word))
        return got[1:]

    def stop(self):
        stop_group(self.proc)


def stop_group(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
    if proc.stdout:
        proc.stdout.close()


# ---------------------------------------------------------------- processes

def session_pids(sid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # field 6 of stat: the session
            pids.append(int(entry))
    return pids


def cpu_ns(pid):
    total = 0
    for task in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(task) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def listening(port):
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "0A" and int(parts[1].split(":")[1], 16) == port:
                return True
    return False


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Program:
    """One program's processes, all in one session of their own."""

    def __init__(self, argv, cwd, port, trace=None):
        self.traced = trace is not None
        if self.traced:
            argv = ["strace", "-f", "-c", "-o", trace] + argv
        self.logpath = os.path.join(cwd, "%s.log" % os.path.basename(argv[0]))
        with open(self.logpath, "wb") as log:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while not listening(port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("%s never listened: %s" % (argv[0], self.log_tail()))
            time.sleep(0.01)

    def pids(self):
        return [p for p in session_pids(self.proc.pid) if not (self.traced and p == self.proc.pid)]

    def cpu_ns(self):
        return {p: cpu_ns(p) for p in self.pids()}

    def peak_rss_kib(self):
        return sum(peak_rss_kib(p) for p in self.pids())

    def log_tail(self):
        with open(self.logpath, "rb") as f:
            return f.read()[-300:].decode(errors="replace")

    def stop(self):
        # Every sink has had all its bytes by now, so no relay needs to wind
        # down. Traced programs are ended one by one so strace can report.
        if self.traced:
            for p in self.pids():
                try:
                    os.kill(p, signal.SIGTERM)
                except OSError:
                    pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        stop_group(self.proc)


def start_listening(argv_for, cwd, trace=None):
    """Starts argv_for(port) on a free port; a port found free can be taken
    before the program binds it, so a fresh one is tried then. Returns the
    program and its port."""
    attempts = 3
    while True:
        port = free_port()
        try:
            return Program(argv_for(port), cwd, port, trace), port
        except Failure:
            attempts -= 1
            if attempts == 0:
                raise


def cpu_used(before, after):
    return sum(ns - before.get(p, 0) for p, ns in after.items()) / 1e9


# ---------------------------------------------------------------- contenders
# Each row builds its command for one run: ctx holds the listening port, the
# servers' ports, a fresh working directory and whether the relay must serve
# one connection after another (the real clients open several). servers is
# 1 or 2.

def socat_listen(ctx, buffer):
    return (["socat"] + (["-b%d" % buffer] if buffer else []) +
            ["TCP-LISTEN:%d,bind=%s,reuseaddr%s" % (ctx.listen, HOST, ",fork" if ctx.fork else "")])


def socat_relay(buffer):
    def argv(ctx, servers):
        return socat_listen(ctx, buffer) + ["TCP:%s:%d" % (HOST, ctx.servers[0])]
    return argv


def socat_tee(buffer):
    # The client's stream goes through tee to two socats; server 1's replies
    # come back through the listening socat, as with Gorvane.
    def argv(ctx, servers):
        b = " -b%d" % buffer if buffer else ""
        script = os.path.join(ctx.dir, "tee.sh")
        with open(script, "w") as f:
            f.write("tee >(exec socat%s -u - TCP:%s:%d) | exec socat%s - TCP:%s:%d\n"
                    % (b, HOST, ctx.servers[1], b, HOST, ctx.servers[0]))
        return socat_listen(ctx, buffer) + ["EXEC:bash " + script]
    return argv


def ncat_chain(ctx, servers):
    # ncat's --exec takes no search path.
    ncat = shutil.which("ncat") or "ncat"
    return [ncat, "-l", HOST, str(ctx.listen), "-e", "%s %s %d" % (ncat, HOST, ctx.servers[0])]


def gorvane(spy, charmode):
    def argv(ctx, servers):
        second = ctx.servers[1] if servers == 2 else 1
        values = [0, 1 if servers == 1 else 0, spy, charmode, 0, ctx.listen,
                  HOST, ctx.servers[0], HOST, second]
        with open(os.path.join(ctx.dir, "Gorvane.txt"), "w") as f:
            f.write("".join("%s\n" % v for v in values))
        return [ctx.gorvane]
    return argv


def start_contender(ctx, row, servers, trace=None):
    """Starts row's relay in front of ctx.servers; sets ctx.listen."""
    def argv_for(port):
        ctx.listen = port
        return row.argv(ctx, servers)
    return start_listening(argv_for, ctx.dir, trace)[0]


class Row:
    def __init__(self, name, label, argv, servers, spy=None, real=(), clients=("redis", "curl")):
        self.name, self.label, self.argv = name, label, argv
        self.servers = servers  # the throughput scenarios it takes part in
        self.spy = spy          # bytes in the spy file per byte relayed
        self.main = servers[0]  # the set-up for its memory, calls, idle and round trip
        self.real = real        # the set-ups it serves the real clients in
        self.clients = clients  # which real clients


ROWS = [
    Row("direct", "direct (no relay)", None, (1, 2), real=(1,)),
    Row("socat", "socat, default buffer", socat_relay(0), (1,), real=(1,)),
    # With Gorvane's unit, for curl: redis's requests and replies are short.
    Row("socat-256", "socat -b256", socat_relay(CHUNK), (1,), real=(1,), clients=("curl",)),
    Row("ncat", "ncat through ncat", ncat_chain, (1,)),
    Row("tee", "socat tee pipeline", socat_tee(0), (2,), real=(2,)),
    Row("tee-256", "socat tee pipeline -b256", socat_tee(CHUNK), (2,), real=(2,), clients=("curl",)),
    Row("gorvane", "Gorvane", gorvane(0, 0), (1, 2), real=(1, 2)),
    Row("gorvane-hex", "Gorvane, recording hex", gorvane(1, 0), (1, 2), spy=3),
    Row("gorvane-raw", "Gorvane, recording raw", gorvane(1, 1), (1, 2), spy=1),
]


# ---------------------------------------------------------------- one run

class Run:
    """Sinks, the contender and its working directory for one measurement."""

    def __init__(self, args, row, servers, roles, expected, trace=None):
        self.row = row
        self.fork = False
        self.tmp = tempfile.TemporaryDirectory(prefix="gorvane-bench-")
        self.dir = self.tmp.name
        self.helpers = []
        self.contender = None
        self.clients = []
        try:
            self.helpers = [Helper(role, expected) for role in roles[:servers]]
            self.servers = [h.port for h in self.helpers]
            self.gorvane = args.gorvane
            if row.argv is None:
                self.targets = self.servers
            else:
                tracefile = os.path.join(self.dir, "strace.txt") if trace else None
                self.contender = start_contender(self, row, servers, tracefile)
                self.targets = [self.listen]
            for port in self.targets:
                c = socket.create_connection((HOST, port), timeout=WAIT)
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.clients.append(c)
            for h in self.helpers:
                h.expect("accepted")
        except BaseException:
            self.close()
            raise

    def cpu(self):
        return self.contender.cpu_ns() if self.contender else {}

    def finish(self, expected, recorded):
        """Ends the client's side and checks what every sink got in all, and
        that the spy file holds the recorded bytes. Returns the number of
        receives each sink needed."""
        for c in self.clients:
            c.close()
        self.clients = []
        if self.contender:
            self.contender.stop()
        receives = []
        for i, h in enumerate(self.helpers):
            said = h.line()
            while said[0] == "done":
                said = h.line()
            if said[0] != "eof":
                raise Failure("a helper said %s" % said)
            total = int(said[1])
            receives.append(int(said[2]))
            if total != expected:
                raise Failure("%s: server %d got %d bytes, not %d" % (self.row.name, i + 1, total, expected))
        if self.row.spy:
            files = glob.glob(os.path.join(self.dir, "spy_*.txt"))
            size = sum(os.path.getsize(f) for f in files)
            if len(files) != 1 or size != self.row.spy * recorded:
                raise Failure("%s: spy file holds %d bytes, not %d" % (self.row.name, size, self.row.spy * recorded))
        return receives

    def strace_calls(self):
        calls, byname = 0, {}
        with open(os.path.join(self.dir, "strace.txt")) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[0][0].isdigit():
                    if parts[-1] == "total":
                        calls = int(parts[3])
                    else:
                        byname[parts[-1]] = int(parts[3])
        return calls, byname

    def close(self):
        for c in self.clients:
            c.close()
        if self.contender:
            self.contender.stop()
        for h in self.helpers:
            h.stop()
        self.tmp.cleanup()


def send_stream(clients, size):
    view = memoryview(BLOCK)
    left = size
    while left > 0:
        piece = view[:min(left, len(BLOCK))]
        for c in clients:
            c.sendall(piece)
        left -= len(piece)


def stream(args, row, servers, size, trace=False):
    run = Run(args, row, servers, ["sink", "sink"], size, trace)
    try:
        before = run.cpu()
        start = time.monotonic()
        send_stream(run.clients, size)
        ends = [float(h.expect("done", 10 * WAIT)[1]) for h in run.helpers] if size else [start]
        after = run.cpu()
        rss = run.contender.peak_rss_kib() if run.contender else None
        receives = run.finish(size, size)
        result = {"mibs": size / MIB / max(max(ends) - start, 1e-9), "rss": rss,
                  "wakes": sum(receives) / len(receives) / max(size / MIB, 1e-9)}
        if run.contender and size:
            result["cpu"] = cpu_used(before, after) * 1000 / (size / MIB)
        if trace:
            result["calls"] = run.strace_calls()
        return result
    finally:
        run.close()


def round_trips(args, row, servers, trips):
    warm = max(trips // 20, 10)
    run = Run(args, row, servers, ["echo", "sink"], 64 * (trips + warm))
    try:
        c = run.clients[0]
        msg = BLOCK[:64]
        reply = bytearray(64)
        view = memoryview(reply)
        times = []
        before, start = None, None
        for i in range(warm + trips):
            if i == warm:
                before, start = run.cpu(), time.monotonic()
            t = time.perf_counter_ns()
            c.sendall(msg)
            got = 0
            while got < 64:
                n = c.recv_into(view[got:])
                if n == 0:
                    raise Failure("%s: the echo stopped" % row.name)
                got += n
            if i >= warm:
                times.append((time.perf_counter_ns() - t) / 1000)
            if reply != msg:
                raise Failure("%s: the echo came back changed" % row.name)
        used = cpu_used(before, run.cpu())
        wall = time.monotonic() - start
        run.finish(64 * (trips + warm), 2 * 64 * (trips + warm))
        times.sort()
        result = {"p50": times[len(times) // 2], "p99": times[len(times) * 99 // 100]}
        if run.contender:
            result.update({"rtcpuus": used * 1e6 / trips, "rtcpu": 100 * used / wall})
        return result
    finally:
        run.close()


def idle(args, rows, seconds):
    """All contenders at once: connected, nobody speaking."""
    runs = []
    try:
        for row in rows:
            runs.append(Run(args, row, row.main, ["sink", "sink"], 0))
        time.sleep(0.2)
        before = [r.cpu() for r in runs]
        start = time.monotonic()
        time.sleep(seconds)
        after = [r.cpu() for r in runs]
        wall = time.monotonic() - start
        for r in runs:
            r.finish(0, 0)
        return {r.row.name: {"idle": 100 * cpu_used(b, a) / wall} for r, b, a in zip(runs, before, after)}
    finally:
        for r in runs:
            r.close()


# ---------------------------------------------------------------- real clients
# redis-server, or the HTTP helper, as each server; redis-benchmark and curl
# as the client. Both clients open one connection after another, so every
# relay here serves several in turn.

REDIS_TESTS = ("set", "get")
REDIS_DEPTHS = (1, 16)  # requests sent before each wait for the replies


def real_key(servers, key):
    return "r%d:%s" % (servers, key)


class Redis:
    """A redis-server of its own on a free port, keeping nothing on disk."""

    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(dir=parent)
        self.program, self.port = start_listening(lambda port: [
            "redis-server", "--port", str(port), "--bind", HOST, "--save", "",
            "--appendonly", "no", "--dir", self.dir, "--logfile", ""], self.dir)

    def calls(self):
        """How often each command has run, from the server's statistics."""
        done = subprocess.run(["redis-cli", "-h", HOST, "-p", str(self.port), "info", "commandstats"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        return {m.group(1): int(m.group(2))
                for m in re.finditer(r"cmdstat_(\w+):calls=(\d+)", done.stdout.decode())}

    def wait_calls(self, which, expected):
        """Waits for every request of each test to have run here."""
        deadline = time.monotonic() + WAIT / 6
        while True:
            got = [self.calls().get(t, 0) for t in REDIS_TESTS]
            if min(got) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if got != [expected] * len(REDIS_TESTS):
            raise Failure("server %d ran %s of %s, not %d each"
                          % (which, got, "/".join(REDIS_TESTS), expected))

    def stop(self):
        self.program.stop()


class Front:
    """The row's relay, if it has one, in front of servers already started;
    target is the port the client connects to."""

    def __init__(self, args, row, servers, directory, peers):
        self.dir, self.gorvane, self.fork = directory, args.gorvane, True
        self.servers = [p.port for p in peers]
        self.contender = start_contender(self, row, servers) if row.argv else None
        self.target = self.listen if row.argv else self.servers[0]

    def stop(self):
        if self.contender:
            self.contender.stop()


def with_servers(args, row, servers, start_peer, work):
    """Starts the servers and the row's relay, runs work(front, peers,
    directory) and stops them all again."""
    with tempfile.TemporaryDirectory(prefix="gorvane-bench-") as directory:
        peers, front = [], None
        try:
            for _ in range(servers):
                peers.append(start_peer(directory))
            front = Front(args, row, servers, directory, peers)
            return work(front, peers, directory)
        finally:
            if front:
                front.stop()
            for p in peers:
                p.stop()


def redis_benchmark(port, requests, depth):
    argv = ["redis-benchmark", "-h", HOST, "-p", str(port), "-q", "-c", "1", "-n", str(requests),
            "-t", ",".join(REDIS_TESTS)] + (["-P", str(depth)] if depth > 1 else [])
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=10 * WAIT)
    found = dict(re.findall(r"(\w+): ([0-9.]+) requests per second", done.stdout.decode(errors="replace")))
    if done.returncode != 0 or done.stderr.strip() or sorted(found) != sorted(t.upper() for t in REDIS_TESTS):
        said = (done.stderr.strip() or done.stdout)[-300:].decode(errors="replace")
        raise Failure("redis-benchmark -P %d ended with %d: %s" % (depth, done.returncode, said))
    return {"%s%d" % (t, depth): float(found[t.upper()]) for t in REDIS_TESTS}


def redis_clients(args, row, servers, requests):
    """Requests per second of each test, plain and pipelined; every server
    must have run every request."""
    def work(front, peers, directory):
        result = {}
        ran = 0
        for depth in REDIS_DEPTHS:
            result.update(redis_benchmark(front.target, requests, depth))
            ran += -(-requests // depth) * depth  # whole pipelines
            for which, peer in enumerate(peers):
                peer.wait_calls(which + 1, ran)
        return result
    return with_servers(args, row, servers, Redis, work)


class Source:
    """The file curl moves, with its SHA-256."""

    def __init__(self, directory, size):
        self.path = os.path.join(directory, "source.bin")
        with open(self.path, "wb") as f:
            f.write(os.urandom(size))
        self.digest = file_digest(self.path)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def curl(argv):
    done = subprocess.run(["curl", "-sS", "--fail", "--max-time", str(int(10 * WAIT))] + argv,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=11 * WAIT)
    if done.returncode != 0:
        raise Failure("curl ended with %d: %s" % (done.returncode, done.stderr.decode(errors="replace")[-300:]))
    return done.stdout.decode()


def same_requests(peers, what):
    """Every server must have had the same bytes on the transfer's connection."""
    got = [p.expect("request") for p in peers]
    if got[-1] != got[0]:
        raise Failure("%s: server 2 got %s bytes, not the %s server 1 got" % (what, got[-1][1], got[0][1]))


def curl_clients(args, row, servers, source):
    """MiB/s of curl downloading the source and uploading it, each checked by
    its SHA-256 at the far end."""
    def work(front, peers, directory):
        url = "http://%s:%d/" % (HOST, front.target)
        copy = os.path.join(directory, "download.bin")
        down = float(curl(["-o", copy, "-w", "%{speed_download}", url + "source.bin"]))
        same_requests(peers, "download")
        if file_digest(copy) != source.digest:
            raise Failure("the download came out changed")
        answer = os.path.join(directory, "answer.txt")
        up = float(curl(["-T", source.path, "-o", answer, "-w", "%{speed_upload}", url + "upload"]))
        same_requests(peers, "upload")
        with open(answer) as f:
            if f.read().strip() != source.digest:
                raise Failure("the upload came in changed")
        return {"down": down / MIB, "up": up / MIB}
    return with_servers(args, row, servers, lambda directory: Helper("http", source.path), work)


# ---------------------------------------------------------------- report

def spread(values, digits):
    if not values:
        return "-"
    fmt = "%%.%df" % digits
    med = statistics.median(values)
    if len(values) == 1:
        return fmt % med
    return (fmt + " [" + fmt + "–" + fmt + "]") % (med, min(values), max(values))


def values(results, name, key):
    return list(results.get((name, key), {}).values())


def median(results, name, key):
    found = values(results, name, key)
    return statistics.median(found) if found else None


COLUMNS = [
    ("mibs1", "1 server MiB/s", 0),
    ("cpu1", "1 server CPU ms/MiB", 1),
    ("mibs2", "2 servers MiB/s", 0),
    ("cpu2", "2 servers CPU ms/MiB", 1),
    ("p50", "round trip p50 µs", 1),
    ("p99", "round trip p99 µs", 1),
    ("rtcpuus", "round trip CPU µs", 1),
    ("rtcpu", "round trip % of a core", 0),
    ("idle", "idle % of a core", 3),
    ("rss", "peak RSS KiB", 0),
    ("callsmib", "syscalls/MiB", 0),
]

REAL_COLUMNS = [("%s%d" % (test, depth), "redis %s%s req/s" % (test.upper(), " -P%d" % depth if depth > 1 else ""), 0)
                for depth in REDIS_DEPTHS for test in REDIS_TESTS] + [
    ("down", "curl download MiB/s (256-byte unit*)", 0),
    ("up", "curl upload MiB/s (256-byte unit*)", 0),
]


def print_cells(heading, columns, lines):
    """A Markdown table of the lines (label, cells) that hold any figure."""
    lines = [(label, cells) for label, cells in lines if cells != ["-"] * len(cells)]
    if lines:
        print()
        print("| %s | %s |" % (heading, " | ".join(c[1] for c in columns)))
        print("|---" * (len(columns) + 1) + "|")
        for label, cells in lines:
            print("| %s | %s |" % (label, " | ".join(cells)))
    return bool(lines)


def print_table(rows, results):
    print_cells("contender", COLUMNS, [
        (row.label, [spread(values(results, row.name, key), digits) for key, _, digits in COLUMNS])
        for row in rows])


def print_real_table(rows, results):
    lines = [("%s, %d server%s" % (row.label, servers, "s" if servers == 2 else ""),
              [spread(values(results, row.name, real_key(servers, key)), digits)
               for key, _, digits in REAL_COLUMNS])
             for servers in (1, 2) for row in rows if servers in row.real]
    if print_cells("real clients", REAL_COLUMNS, lines):
        print()
        print("* curl: Gorvane receives 256 bytes at a time, socat 8 KiB by default; "
              "that unit is the gap between them (socat -b256 uses Gorvane's).")


def ratio_of(results, a, key_a, b, key_b):
    """The ratio of the medians, and the ratio within each repetition."""
    x, y = median(results, a, key_a), median(results, b, key_b)
    mine, theirs = results.get((a, key_a), {}), results.get((b, key_b), {})
    each = [mine[rep] / theirs[rep] for rep in mine if theirs.get(rep)]
    return (x / y if x is not None and y else None), each


def scaled(results, name, key, scale):
    found = values(results, name, key)
    return (statistics.median(found) * scale if found else None), [v * scale for v in found]


def ratio_checks(results):
    """(label, (value, each repetition's), op, goal); op None for a ratio only shown."""
    r = lambda *pair: ratio_of(results, *pair)
    checks = [
        ("1 server: Gorvane / socat -b256", r("gorvane", "mibs1", "socat-256", "mibs1"), ">=", 3),
        ("2 servers / 1 server: Gorvane", r("gorvane", "mibs2", "gorvane", "mibs1"), ">=", 0.6),
        ("2 servers: Gorvane / socat tee -b256", r("gorvane", "mibs2", "tee-256", "mibs2"), ">=", 2.5),
        ("round trip p50: Gorvane / socat", r("gorvane", "p50", "socat", "p50"), "<=", 1.0),
        ("round trip p99: Gorvane / socat", r("gorvane", "p99", "socat", "p99"), "<=", 1.0),
        ("round trip CPU: Gorvane / socat", r("gorvane", "rtcpuus", "socat", "rtcpuus"), "<=", 0.85),
        ("idle: Gorvane, % of a core", scaled(results, "gorvane", "idle", 1), "<=", 0.1),
        ("peak RSS: Gorvane / socat", r("gorvane", "rss", "socat", "rss"), "<=", 0.5),
        ("syscalls per 256-byte chunk, Gorvane, 1 server",
         scaled(results, "gorvane", "callsmib", CHUNK / MIB), "<=", 3),
    ]
    for form in ("hex", "raw"):
        for servers in (1, 2):
            key = "mibs%d" % servers
            checks.append(("recording %s, %d server%s: on / off" % (form, servers, "s" if servers == 2 else ""),
                           r("gorvane-" + form, key, "gorvane", key), ">=", 0.5))
    for servers, other, label in ((1, "socat", "socat"), (2, "tee", "socat tee")):
        for depth in REDIS_DEPTHS:
            for test in REDIS_TESTS:
                key = real_key(servers, "%s%d" % (test, depth))
                checks.append(("redis %s%s, %d server%s: Gorvane / %s"
                               % (test.upper(), " -P%d" % depth if depth > 1 else "", servers,
                                  "s" if servers == 2 else "", label),
                               r("gorvane", key, other, key), ">=", 1))
    checks += [
        ("1 server: Gorvane / socat, default buffer", r("gorvane", "mibs1", "socat", "mibs1"), None, None),
        ("1 server: Gorvane / direct", r("gorvane", "mibs1", "direct", "mibs1"), None, None),
        ("2 servers: Gorvane / socat tee, default buffer", r("gorvane", "mibs2", "tee", "mibs2"), None, None),
        ("2 servers: Gorvane / direct", r("gorvane", "mibs2", "direct", "mibs2"), None, None),
        ("1 server, CPU per MiB: Gorvane / socat -b256", r("gorvane", "cpu1", "socat-256", "cpu1"), None, None),
        ("2 servers, CPU per MiB: Gorvane / socat tee -b256", r("gorvane", "cpu2", "tee-256", "cpu2"), None, None),
    ]
    for way, label in (("down", "download"), ("up", "upload")):
        for servers, others in ((1, ("socat", "socat-256")), (2, ("tee", "tee-256"))):
            key = real_key(servers, way)
            for other in others:
                checks.append(("curl %s, %d server%s: Gorvane / %s%s"
                               % (label, servers, "s" if servers == 2 else "", label_of(other),
                                  "" if other.endswith("-256") else " (the gap is the 256-byte unit)"),
                               r("gorvane", key, other, key), None, None))
    return checks


def print_ratios(results):
    print()
    print("| ratio (medians of this run) | value | each repetition | target | met |")
    print("|---|---|---|---|---|")
    for label, (value, each), op, goal in ratio_checks(results):
        if value is None:
            continue
        target, met = "", ""
        if op:
            printed = round(value, 3)  # judged as printed
            target = "%s %s" % (op, goal)
            met = "yes" if (printed >= goal if op == ">=" else printed <= goal) else "NO"
        print("| %s | %.3f | %s | %s | %s |" % (label, value, spread(each, 3), target, met))


def print_list(heading, items):
    if items:
        print()
        print(heading)
        for item in items:
            print("- " + item)


def print_notes(rows, results):
    wakes = []
    for row in rows:
        counts = ["%s %s" % (label, spread(values(results, row.name, key), 0))
                  for key, label in (("wakes1", "1 server"), ("wakes2", "2 servers"))
                  if values(results, row.name, key)]
        if counts:
            wakes.append("%s: %s" % (row.label, "; ".join(counts)))
    print_list("Receives per MiB at each sink, a measure of how often a relay's sends woke it:", wakes)
    calls = []
    for row in rows:
        found = values(results, row.name, "bycall")
        if found:
            top = sorted(found[0].items(), key=lambda kv: -kv[1])[:5]
            calls.append("%s, calls per MiB: %s" % (row.label, ", ".join("%s %.0f" % (n, c) for n, c in top)))
    print_list("System calls per MiB by call, from strace:", calls)


def label_of(name):
    return next(row.label for row in ROWS if row.name == name)


# ---------------------------------------------------------------- main

SCENARIOS = ("stream", "ping", "idle", "calls", "redis", "curl")

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--gorvane", help="path of the Gorvane program")
    parser.add_argument("--quick", action="store_true", help="small sizes, two repetitions (CI)")
    parser.add_argument("--rows", help="comma-separated row names (default: all)")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma-separated, of %s (default: all)" % ", ".join(SCENARIOS))
    parser.add_argument("--reps", type=int, help="repetitions (default 5, 2 when quick)")
    parser.add_argument("--role", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        if args.role[0] == "http":
            http_main(args.role[1])
        else:
            helper_main(args.role[0], int(args.role[1]))
        return 0
    if not args.gorvane:
        parser.error("--gorvane is required")
    args.gorvane = os.path.abspath(args.gorvane)
    scenarios = args.scenarios.split(",")
    if not set(scenarios) <= set(SCENARIOS):
        parser.error("--scenarios takes %s" % ", ".join(SCENARIOS))

    rows = ROWS if not args.rows else [r for r in ROWS if r.name in args.rows.split(",")]
    reps = args.reps or (2 if args.quick else 5)
    size = (16 if args.quick else 256) * MIB
    trips = 2000 if args.quick else 20000
    idle_s = 1.0 if args.quick else 4.0
    traced = (MIB // 4) if args.quick else 16 * MIB  # strace slows every call a hundredfold
    requests = 1000 if args.quick else 20000
    moved = (4 if args.quick else 50) * MIB

    # (row name, key) -> {repetition: value}
    results = {}
    failures = []

    def add(name, rep, found):
        for key, value in found.items():
            if value is not None:
                results.setdefault((name, key), {})[rep] = value

    def attempt(what, fn):
        try:
            return fn()
        except (Failure, OSError, subprocess.SubprocessError) as e:
            failures.append("%s: %s" % (what, e))
            print("FAILED %s: %s" % (what, e), file=sys.stderr, flush=True)
            return None

    began = time.monotonic()
    workdir = tempfile.TemporaryDirectory(prefix="gorvane-bench-")
    source = Source(workdir.name, moved) if "curl" in scenarios else None
    for rep in range(reps):
        print("repetition %d of %d" % (rep + 1, reps), file=sys.stderr, flush=True)
        for row in rows:
            for servers in row.servers if "stream" in scenarios else ():
                r = attempt("%s, %d server(s)" % (row.name, servers), lambda: stream(args, row, servers, size))
                if r:
                    add(row.name, rep, {"mibs%d" % servers: r["mibs"], "cpu%d" % servers: r.get("cpu"),
                                        "wakes%d" % servers: r["wakes"]})
                    if servers == row.main:
                        add(row.name, rep, {"rss": r["rss"]})
            if "ping" in scenarios:
                r = attempt("%s, round trip" % row.name, lambda: round_trips(args, row, row.main, trips))
                add(row.name, rep, r or {})
            for servers in row.real:
                if "redis" in scenarios and "redis" in row.clients:
                    r = attempt("%s, redis, %d server(s)" % (row.name, servers),
                                lambda: redis_clients(args, row, servers, requests))
                    add(row.name, rep, {real_key(servers, k): v for k, v in (r or {}).items()})
                if "curl" in scenarios and "curl" in row.clients:
                    r = attempt("%s, curl, %d server(s)" % (row.name, servers),
                                lambda: curl_clients(args, row, servers, source))
                    add(row.name, rep, {real_key(servers, k): v for k, v in (r or {}).items()})
        relays = [row for row in rows if row.argv]
        if "idle" in scenarios:
            r = attempt("idle", lambda: idle(args, relays, idle_s))
            for name, found in (r or {}).items():
                add(name, rep, found)
    workdir.cleanup()

    for row in rows if "calls" in scenarios else ():
        if row.argv:
            print("system calls of %s under strace" % row.name, file=sys.stderr, flush=True)
            # A run that relays nothing gives the calls of start-up and ending.
            r0 = attempt("%s, strace" % row.name, lambda: stream(args, row, row.main, 0, trace=True))
            r = attempt("%s, strace" % row.name, lambda: stream(args, row, row.main, traced, trace=True))
            if r and r0:
                (calls, byname), (calls0, byname0) = r["calls"], r0["calls"]
                mib = traced / MIB
                add(row.name, 0, {"callsmib": (calls - calls0) / mib,
                                  "bycall": {n: (c - byname0.get(n, 0)) / mib for n, c in byname.items()}})

    print("Loopback, %s, %d cores; %d MiB per throughput run, %d round trips of 64 bytes, "
          "%.0f s idle, %d KiB under strace, redis-benchmark -n %d, curl moving %d MiB; "
          "median [min–max] of %d runs; took %.0f s."
          % (cpu_model(), os.cpu_count(), size // MIB, trips, idle_s, traced // 1024, requests,
             moved // MIB, reps, time.monotonic() - began))
    print_table(rows, results)
    print_real_table(rows, results)
    print_ratios(results)
    print_notes(rows, results)
    print_list("%d run(s) failed:" % len(failures), failures)
    return 1 if failures else 0


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
