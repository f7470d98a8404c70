#!/usr/bin/env python3
"""Gorvane side by side with the relays users pick instead.

Usage: bench.py --gorvane PATH [--quick] [--rows NAME,...] [--scenarios NAME,...] [--reps N]

Every contender runs in the same run and the ratios are computed from it.
Prints the Markdown tables, then the ratios against the targets. Exits 1
when a server got any bytes other than the ones sent (a byte count, a
SHA-256, a redis-server's count of commands), a client did not finish
without error, or a run did not finish; speed itself is never a reason to
fail.
"""
import argparse
import glob
import hashlib
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
import many  # noqa: E402
import netns  # noqa: E402
from peers import BLOCK, HOST, MIB, WAIT, Failure, Helper  # noqa: E402
from procs import cpu_used, start_listening  # noqa: E402


# ---------------------------------------------------------------- contenders
# Each row builds its command for one run: ctx holds the listening port, the
# address to bind it to, the servers' address and ports, a fresh working
# directory and whether the relay must serve one connection after another
# (the real clients open several). servers is 1 or 2.

class Context:
    bind = server_host = HOST
    prefix = ()  # runs the contender elsewhere: in a network namespace
    fork = False


def socat_listen(ctx):
    return ["socat", "TCP-LISTEN:%d,bind=%s,reuseaddr%s" % (ctx.listen, ctx.bind, ",fork" if ctx.fork else "")]


def socat_relay(ctx, servers):
    return socat_listen(ctx) + ["TCP:%s:%d" % (ctx.server_host, ctx.servers[0])]


def socat_tee(ctx, servers):
    # The client's stream goes through tee to two socats; server 1's replies
    # come back through the listening socat, as with Gorvane.
    script = os.path.join(ctx.dir, "tee.sh")
    with open(script, "w") as f:
        f.write("tee >(exec socat -u - TCP:%s:%d) | exec socat - TCP:%s:%d\n"
                % (ctx.server_host, ctx.servers[1], ctx.server_host, ctx.servers[0]))
    return socat_listen(ctx) + ["EXEC:bash " + script]


def ncat_chain(ctx, servers):
    # ncat's --exec takes no search path.
    ncat = shutil.which("ncat") or "ncat"
    return [ncat, "-l", ctx.bind, str(ctx.listen), "-e", "%s %s %d" % (ncat, ctx.server_host, ctx.servers[0])]


def gorvane(spy, charmode, program=None):
    def argv(ctx, servers):
        second = ctx.servers[1] if servers == 2 else 1
        values = [0, 1 if servers == 1 else 0, spy, charmode, 0, ctx.listen,
                  ctx.server_host, ctx.servers[0], ctx.server_host, second]
        with open(os.path.join(ctx.dir, "Gorvane.txt"), "w") as f:
            f.write("".join("%s\n" % v for v in values))
        return [program or ctx.gorvane]
    return argv


def start_contender(ctx, row, servers, trace=None):
    """Starts row's relay in front of ctx.servers; sets ctx.listen."""
    def argv_for(port):
        ctx.listen = port
        return row.argv(ctx, servers)
    return start_listening(argv_for, ctx.dir, trace, ctx.prefix)[0]


class Row:
    def __init__(self, name, label, argv, servers, spy=None, real=(), net=()):
        self.name, self.label, self.argv = name, label, argv
        self.servers = servers  # the throughput scenarios it takes part in
        self.spy = spy          # bytes in the spy file per byte relayed
        self.main = servers[0]  # the set-up for its memory, calls, idle and round trip
        self.real = real        # the set-ups it serves the real clients in
        self.net = net          # the set-ups it takes across the namespaces in


ROWS = [
    Row("direct", "direct (no relay)", None, (1, 2), real=(1,)),
    Row("socat", "socat", socat_relay, (1,), real=(1,), net=(1,)),
    Row("ncat", "ncat through ncat", ncat_chain, (1,)),
    Row("tee", "socat tee pipeline", socat_tee, (2,), real=(2,), net=(2,)),
    Row("gorvane", "Gorvane", gorvane(0, 0), (1, 2), real=(1, 2), net=(1, 2)),
    Row("gorvane-hex", "Gorvane, recording hex", gorvane(1, 0), (1, 2), spy=3),
    Row("gorvane-raw", "Gorvane, recording raw", gorvane(1, 1), (1, 2), spy=1),
]


def variant_rows(label, program):
    """Gorvane's loopback rows for another build of it, named NAME@label."""
    return [Row("%s@%s" % (name, label), "%s %s" % (text, label), gorvane(1 if spy else 0, charmode, program),
                (1, 2), spy=spy)
            for name, text, spy, charmode in (("gorvane", "Gorvane", None, 0),
                                              ("gorvane-hex", "Gorvane, recording hex", 3, 0),
                                              ("gorvane-raw", "Gorvane, recording raw", 1, 1))]


def row_named(name):
    return next(row for row in ROWS if row.name == name)


# ---------------------------------------------------------------- one run

class Run(Context):
    """Sinks, the contender and its working directory for one measurement;
    peers are the servers' roles and options, of which the first servers
    are started."""

    def __init__(self, args, row, servers, peers, trace=None):
        self.row = row
        self.tmp = tempfile.TemporaryDirectory(prefix="gorvane-bench-")
        self.dir = self.tmp.name
        self.helpers = []
        self.contender = None
        self.clients = []
        try:
            self.helpers = [Helper(role, **options) for role, options in peers[:servers]]
            self.servers = [h.port for h in self.helpers]
            self.gorvane = args.gorvane
            if row.argv is None:
                self.targets = self.servers
            else:
                tracefile = os.path.join(self.dir, "strace.txt") if trace else None
                self.contender = start_contender(self, row, servers, tracefile)
                self.targets = [self.listen]
            for port in self.targets:
                self.clients.append(connect(port))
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
            total, count, _, _ = h.until("eof")
            receives.append(int(count))
            if int(total) != expected:
                raise Failure("%s: server %d got %s bytes, not %d" % (self.row.name, i + 1, total, expected))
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


def connect(port):
    c = socket.create_connection((HOST, port), timeout=WAIT)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def sinks(expected, **options):
    return [("sink", dict(expected=expected, **options))] * 2


def send_stream(clients, size):
    view = memoryview(BLOCK)
    left = size
    while left > 0:
        piece = view[:min(left, len(BLOCK))]
        for c in clients:
            c.sendall(piece)
        left -= len(piece)


def stream(args, row, servers, size, trace=False):
    run = Run(args, row, servers, sinks(size), trace)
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
    run = Run(args, row, servers, [("echo", {"expected": 64 * (trips + warm)})] + sinks(64 * (trips + warm)))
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
            runs.append(Run(args, row, row.main, sinks(0)))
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


# ---------------------------------------------------------------- a slow or busy server 2
# Gorvane alone: what a shadow that cannot keep up costs the live session.

SHADOW_PACE = 20 * MIB  # bytes per second server 2 reads at most
SHADOW_UPLOAD = 48 * MIB
BUSY = 3.0  # seconds server 2 reads nothing when the first session ends


def shadowed_upload(args, servers, name="gorvane"):
    """MiB/s at server 1 of an upload through Gorvane with server 2 reading at
    SHADOW_PACE (servers 2), or without server 2 (servers 1, disablecli2).
    Server 2 must still get all of it."""
    size = SHADOW_UPLOAD
    run = Run(args, row_named(name), servers,
              [("sink", {"expected": size}), ("sink", {"expected": size, "pace": SHADOW_PACE})])
    try:
        start = time.monotonic()
        send_stream(run.clients, size)
        end = float(run.helpers[0].expect("done", 10 * WAIT)[1])
        for h in run.helpers[1:]:
            h.expect("done", size / SHADOW_PACE + WAIT)
        run.finish(size, 0)
        return size / MIB / (end - start)
    finally:
        run.close()


def next_client(args, size):
    """Seconds from the first client's close to Gorvane's line accepting the
    next client, with server 2 busy for BUSY seconds from the first session's
    first bytes on, and how long it still was at the close. Both servers must
    get both sessions whole."""
    row = row_named("gorvane")
    second_size = len(BLOCK)
    run = Run(args, row, 2, [("sink", {"expected": size, "conns": 2}),
                             ("sink", {"expected": size, "conns": 2, "pause": BUSY})])
    try:
        start = time.monotonic()
        send_stream(run.clients, size)
        run.helpers[0].expect("done", 10 * WAIT)
        run.clients.pop().close()
        closed = time.monotonic()
        second = connect(run.listen)
        run.clients.append(second)
        accepted = wait_in_log(run.contender, "Accepted connection", 2)
        send_stream([second], second_size)
        run.clients.pop().close()
        for which, h in enumerate(run.helpers):
            got = {}
            while len(got) < 2:
                total, _, _, index = h.until("eof", BUSY + 10 * WAIT)
                got[int(index)] = int(total)
            if got != {0: size, 1: second_size}:
                raise Failure("server %d got %s bytes in its two sessions, not %d and %d"
                              % (which + 1, [got[0], got[1]], size, second_size))
        return {"next": accepted - closed, "busyleft": BUSY - (closed - start)}
    finally:
        run.close()


def wait_in_log(program, text, count):
    """The time the count-th line holding text came on the program's output;
    it is unbuffered, so the log shows each line as it is printed."""
    deadline = time.monotonic() + WAIT
    while program.log().count(text) < count:
        if time.monotonic() > deadline:
            raise Failure("no line %r %d times: %s" % (text, count, program.log_tail()))
        time.sleep(0.001)
    return time.monotonic()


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


class Front(Context):
    """The row's relay, if it has one, in front of servers already started;
    target is the port the client connects to."""
    fork = True

    def __init__(self, args, row, servers, directory, peers):
        self.dir, self.gorvane = directory, args.gorvane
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
    return with_servers(args, row, servers, lambda directory: Helper("http", path=source.path), work)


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


def plural(servers):
    return "%d server%s" % (servers, "s" if servers == 2 else "")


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
    ("down", "curl download MiB/s", 0),
    ("up", "curl upload MiB/s", 0),
]

SHADOW_COLUMNS = [
    ("alone", "%d MiB upload MiB/s, no server 2" % (SHADOW_UPLOAD // MIB), 0),
    ("shadowed", "the same, server 2 reading %d MiB/s" % (SHADOW_PACE // MIB), 0),
    ("next", "next client accepted, s after the close (server 2 busy %g s)" % BUSY, 3),
]


def net_key(servers, delay, loss, upload):
    return "n%d:%d:%g:%s" % (servers, delay, loss, "up" if upload else "down")


def net_condition(delay, loss):
    return "%d ms%s" % (delay, ", %g %% loss" % loss if loss else "")


NET_COLUMNS = [((delay, loss, upload), "%s %s MiB/s" % (net_condition(delay, loss), "up" if upload else "down"), 1)
               for delay, loss in netns.CONDITIONS for upload in (True, False)]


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


def print_tables(rows, results):
    print_cells("contender", COLUMNS, [
        (row.label, [spread(values(results, row.name, key), digits) for key, _, digits in COLUMNS])
        for row in rows])
    print_cells("real clients", REAL_COLUMNS, [
        ("%s, %s" % (row.label, plural(servers)),
         [spread(values(results, row.name, real_key(servers, key)), digits) for key, _, digits in REAL_COLUMNS])
        for servers in (1, 2) for row in rows if servers in row.real])
    print_cells("server 2 slow or busy", SHADOW_COLUMNS, [
        (row.label, [spread(values(results, row.name, key), digits) for key, _, digits in SHADOW_COLUMNS])
        for row in rows if row.name.split("@")[0] == "gorvane"])
    print_cells("across the namespaces, 64 MiB", NET_COLUMNS, [
        ("%s, %s" % (row.label, plural(servers)),
         [spread(values(results, row.name, net_key(servers, *key)), digits) for key, _, digits in NET_COLUMNS])
        for servers in (1, 2) for row in rows if servers in row.net])


def ratio_of(results, a, key_a, b, key_b):
    """The ratio of the medians, and the ratio within each repetition."""
    x, y = median(results, a, key_a), median(results, b, key_b)
    mine, theirs = results.get((a, key_a), {}), results.get((b, key_b), {})
    each = [mine[rep] / theirs[rep] for rep in mine if theirs.get(rep)]
    return (x / y if x is not None and y else None), each


def scaled(results, name, key, scale):
    found = values(results, name, key)
    return (statistics.median(found) * scale if found else None), [v * scale for v in found]


def ratio_checks(results, variant="", counts=many.COUNTS):
    """(label, (value, each repetition's), op, goal); op None for a ratio only
    shown. variant names the build whose rows stand for Gorvane's."""
    me = "gorvane" + variant
    r = lambda *pair: ratio_of(results, *pair)
    checks = [
        ("1 server: Gorvane / socat", r(me, "mibs1", "socat", "mibs1"), ">=", 3),
        ("1 server: Gorvane / direct", r(me, "mibs1", "direct", "mibs1"), ">=", 0.8),
        ("2 servers: Gorvane / direct", r(me, "mibs2", "direct", "mibs2"), ">=", 0.6),
        ("2 servers: Gorvane / socat tee", r(me, "mibs2", "tee", "mibs2"), ">=", 1.5),
        ("1 server, CPU per MiB: Gorvane / socat", r(me, "cpu1", "socat", "cpu1"), "<=", 0.5),
        ("round trip p50: Gorvane / socat", r(me, "p50", "socat", "p50"), "<=", 1.0),
        ("round trip p99: Gorvane / socat", r(me, "p99", "socat", "p99"), "<=", 1.0),
        ("round trip CPU: Gorvane / socat", r(me, "rtcpuus", "socat", "rtcpuus"), "<=", 0.9),
    ]
    for form, goal in (("raw", 0.6), ("hex", 0.4)):
        for servers in (1, 2):
            key = "mibs%d" % servers
            checks.append(("recording %s, %s: on / off" % (form, plural(servers)),
                           r("gorvane-" + form + variant, key, me, key), ">=", goal))
    for way, label in (("down", "download"), ("up", "upload")):
        key = real_key(1, way)
        checks.append(("curl %s, 1 server: Gorvane / direct" % label, r(me, key, "direct", key), ">=", 0.9))
    for servers, other in ((1, "socat"), (2, "tee")):
        for depth in REDIS_DEPTHS:
            for test in REDIS_TESTS:
                key = real_key(servers, "%s%d" % (test, depth))
                checks.append(("redis %s%s, %s: Gorvane / %s"
                               % (test.upper(), " -P%d" % depth if depth > 1 else "", plural(servers), label_of(other)),
                               r(me, key, other, key), ">=", 1))
    checks += [
        ("peak RSS: Gorvane / socat", r(me, "rss", "socat", "rss"), "<=", 0.6),
        ("idle: Gorvane, % of a core", scaled(results, me, "idle", 1), "<=", 0),
        ("upload, server 2 reading %d MiB/s / no server 2: Gorvane" % (SHADOW_PACE // MIB),
         r(me, "shadowed", me, "alone"), ">=", 0.9),
        ("next client accepted, s after the close, server 2 busy: Gorvane",
         scaled(results, me, "next", 1), "<=", 0.1),
    ]
    for servers, other in ((1, "socat"), (2, "tee")):
        for delay, loss in netns.CONDITIONS:
            for upload in (True, False):
                key = net_key(servers, delay, loss, upload)
                checks.append(("%s, %s, %s: Gorvane / %s" % (net_condition(delay, loss), "upload" if upload else "download",
                                                           plural(servers), label_of(other)),
                               r(me, key, other, key), ">=", 0.9))
    checks += many.checks(r, counts, variant)
    checks += [
        ("2 servers / 1 server: Gorvane", r(me, "mibs2", me, "mibs1"), None, None),
        ("2 servers, CPU per MiB: Gorvane / socat tee", r(me, "cpu2", "tee", "cpu2"), None, None),
    ]
    for way, label in (("down", "download"), ("up", "upload")):
        for servers, other in ((1, "socat"), (2, "tee"), (2, "direct")):
            key, theirs = real_key(servers, way), real_key(1 if other == "direct" else servers, way)
            checks.append(("curl %s, %s: Gorvane / %s%s" % (label, plural(servers), label_of(other),
                                                           ", 1 server" if other == "direct" else ""),
                           r(me, key, other, theirs), None, None))
    return checks


# The one-client figures another build is held to, within 5 %: higher is
# better for the rates, lower for the rest.
VARIANT_KEYS = [("mibs1", ">="), ("mibs2", ">="), ("cpu1", "<="), ("cpu2", "<="),
                ("p50", "<="), ("p99", "<="), ("rtcpuus", "<="), ("idle", "<=")]


def variant_checks(results, label):
    """Gorvane against the build named label, part by part of one client."""
    names = {key: heading for key, heading, _ in COLUMNS}
    other = "gorvane@" + label
    return [("%s: Gorvane / Gorvane %s" % (names[key], label), ratio_of(results, "gorvane", key, other, key),
             op, 0.95 if op == ">=" else 1.05)
            for key, op in VARIANT_KEYS]


def print_ratios(results, variant="", counts=many.COUNTS):
    print_checks("ratio (medians of this run)%s" % (", Gorvane is Gorvane " + variant[1:] if variant else ""),
                 ratio_checks(results, variant, counts))


def print_checks(heading, checks):
    lines = []
    for label, (value, each), op, goal in checks:
        if value is None:
            continue
        target, met = "", ""
        if op:
            printed = round(value, 3)  # judged as printed
            target = "%s %s" % (op, goal)
            met = "yes" if (printed >= goal if op == ">=" else printed <= goal) else "NO"
        lines.append((label, ["%.3f" % value, spread(each, 3), target, met]))
    print_cells(heading, [(None, h, None) for h in ("value", "each repetition", "target", "met")], lines)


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
    left = values(results, "gorvane", "busyleft")
    if left:
        print()
        print("Server 2 was still busy for %s s when the first client closed." % spread(left, 2))


def label_of(name):
    return next(row.label for row in ROWS if row.name == name)


# ---------------------------------------------------------------- main

SCENARIOS = ("stream", "ping", "idle", "calls", "redis", "curl", "shadow", "many", "net")
QUICK_SCENARIOS = ("stream", "ping", "idle", "calls", "redis", "curl", "shadow", "many")  # the namespaces take minutes


def end_by_exception(signum, frame):
    # So that every finally clause runs: processes, namespaces, files.
    raise SystemExit(128 + signum)


def network(args, rows, reps, add, attempt, remarks):
    """Every transfer across the namespaces, condition by condition."""
    why = netns.missing()
    if why:
        remarks.append("The network scenario was skipped: %s." % why)
        return
    remarks.append("Across the namespaces: %d MiB each way, median [min–max] of %d runs."
                   % (NET_SIZE // MIB, reps))
    contenders = [(row, servers) for servers in (1, 2) for row in rows if servers in row.net]
    links = netns.Links()
    try:
        for rep in range(reps):
            for delay, loss in netns.CONDITIONS:
                print("across the namespaces, %s, repetition %d of %d"
                      % (net_condition(delay, loss), rep + 1, reps), file=sys.stderr, flush=True)
                links.shape(delay, loss)
                for row, servers in contenders:
                    for upload in (True, False):
                        mibs = attempt("%s, %s, %s, %s" % (row.name, plural(servers), net_condition(delay, loss),
                                                           "upload" if upload else "download"),
                                       lambda: netns.transfer(links, args.gorvane, row, servers, upload,
                                                              NET_SIZE, start_contender))
                        add(row.name, rep, {net_key(servers, delay, loss, upload): mibs})
    finally:
        links.close()


NET_SIZE = 64 * MIB


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--gorvane", required=True, help="path of the Gorvane program")
    parser.add_argument("--quick", action="store_true", help="small sizes, two repetitions (CI)")
    parser.add_argument("--rows", help="comma-separated row names (default: all)")
    parser.add_argument("--scenarios", help="comma-separated, of %s (default: all; %s when quick)"
                        % (", ".join(SCENARIOS), ", ".join(QUICK_SCENARIOS)))
    parser.add_argument("--size", type=int, help="MiB per throughput run (default 256, 16 when quick)")
    parser.add_argument("--variant", action="append", default=[], metavar="LABEL=PATH",
                        help="another build of Gorvane, run beside it in the loopback parts")
    parser.add_argument("--connections", help="comma-separated connection counts of the many part (default %s)"
                        % ",".join(map(str, many.COUNTS)))
    parser.add_argument("--reps", type=int, help="repetitions (default 5, 2 when quick; at most 3 across "
                                                 "the namespaces unless given)")
    args = parser.parse_args()
    args.gorvane = os.path.abspath(args.gorvane)
    scenarios = args.scenarios.split(",") if args.scenarios else (QUICK_SCENARIOS if args.quick else SCENARIOS)
    if not set(scenarios) <= set(SCENARIOS):
        parser.error("--scenarios takes %s" % ", ".join(SCENARIOS))
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, end_by_exception)
    many.raise_nofile()

    labels = [v.split("=", 1)[0] for v in args.variant]
    for label, program in (v.split("=", 1) for v in args.variant):
        ROWS.extend(variant_rows(label, os.path.abspath(program)))
    rows = ROWS if not args.rows else [r for r in ROWS if r.name.split("@")[0] in args.rows.split(",")]
    reps = args.reps or (2 if args.quick else 5)
    size = (args.size or (16 if args.quick else 256)) * MIB
    trips = 2000 if args.quick else 20000
    idle_s = 1.0 if args.quick else 4.0
    traced = (MIB // 4) if args.quick else 16 * MIB  # strace slows every call a hundredfold
    requests = 1000 if args.quick else 20000
    moved = (4 if args.quick else 50) * MIB
    ending = (8 if args.quick else 32) * MIB  # the first session's bytes, many times the socket buffers
    sizes = many.Sizes(args.quick)
    counts = [int(c) for c in args.connections.split(",")] if args.connections else list(sizes.counts)
    crowd = [c for c in many.CONTENDERS if not args.rows or c.name in args.rows.split(",")]
    if any(c.name == "gorvane" for c in crowd):
        crowd += [many.variant(label, os.path.abspath(program))
                  for label, program in (v.split("=", 1) for v in args.variant)]

    # (row name, key) -> {repetition: value}
    results = {}
    failures = []
    remarks = []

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
                r = attempt("%s, %s" % (row.name, plural(servers)), lambda: stream(args, row, servers, size))
                if r:
                    add(row.name, rep, {"mibs%d" % servers: r["mibs"], "cpu%d" % servers: r.get("cpu"),
                                        "wakes%d" % servers: r["wakes"]})
                    if servers == row.main:
                        add(row.name, rep, {"rss": r["rss"]})
            if "ping" in scenarios:
                r = attempt("%s, round trip" % row.name, lambda: round_trips(args, row, row.main, trips))
                add(row.name, rep, r or {})
            for servers in row.real:
                if "redis" in scenarios:
                    r = attempt("%s, redis, %s" % (row.name, plural(servers)),
                                lambda: redis_clients(args, row, servers, requests))
                    add(row.name, rep, {real_key(servers, k): v for k, v in (r or {}).items()})
                if "curl" in scenarios:
                    r = attempt("%s, curl, %s" % (row.name, plural(servers)),
                                lambda: curl_clients(args, row, servers, source))
                    add(row.name, rep, {real_key(servers, k): v for k, v in (r or {}).items()})
            if "shadow" in scenarios and row.name.split("@")[0] == "gorvane":
                add(row.name, rep, {
                    "alone": attempt("%s, upload without server 2" % row.name,
                                     lambda: shadowed_upload(args, 1, row.name)),
                    "shadowed": attempt("%s, upload with a slow server 2" % row.name,
                                        lambda: shadowed_upload(args, 2, row.name))})
            if "shadow" in scenarios and row.name == "gorvane":
                add(row.name, rep, attempt("gorvane, next client with a busy server 2",
                                           lambda: next_client(args, ending)) or {})
        relays = [row for row in rows if row.argv]
        if "idle" in scenarios:
            r = attempt("idle", lambda: idle(args, relays, idle_s))
            for name, found in (r or {}).items():
                add(name, rep, found)
        if "many" in scenarios:
            many.repetition(args, crowd, counts, sizes, rep, add, attempt)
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

    if "net" in scenarios:
        attempt("the network scenario",
                lambda: network(args, rows, args.reps or min(reps, 3), add, attempt, remarks))

    print("Loopback, %s, %d cores; %d MiB per throughput run, %d round trips of 64 bytes, "
          "%.0f s idle, %d KiB under strace, redis-benchmark -n %d, curl moving %d MiB; "
          "median [min–max] of %d runs; took %.0f s."
          % (cpu_model(), os.cpu_count(), size // MIB, trips, idle_s, traced // 1024, requests,
             moved // MIB, reps, time.monotonic() - began))
    if "many" in scenarios:
        remarks.append("Many connections: redis-benchmark -c %s, -n %d at one connection and %d at more; "
                       "iperf3 -P %d -t %d; %d idle connections; Gorvane with maxclients %d."
                       % (",".join(map(str, counts)), sizes.one, sizes.more, many.STREAMS, sizes.seconds,
                          many.IDLE, many.MAXCLIENTS))
    for remark in remarks:
        print(remark)
    print_tables(rows, results)
    for heading, columns, lines in many.tables(crowd, counts, lambda name, key, digits:
                                               spread(values(results, name, key), digits)):
        print_cells(heading, columns, lines)
    print_ratios(results, counts=counts)
    for label in labels:
        print_ratios(results, "@" + label)
        print_checks("ratio, this build against Gorvane %s (medians of this run)" % label,
                     variant_checks(results, label))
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
