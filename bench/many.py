"""Many connections at once: redis-benchmark at 1 to 1000 connections,
iperf3 with 32 streams, and 1000 idle connections, through haproxy (one
thread, with and without splice-auto) and Gorvane (server 2 off, or a second
server), beside direct.

Each part returns its figures; a server that ran other requests than the
client sent, a mirror whose data differs from server 1's, a server that got
bytes on an idle connection or a client that ended with an error raise
Failure."""
import json
import os
import re
import selectors
import socket
import subprocess
import tempfile
import threading
import time

from peers import HOST, MIB, WAIT, Failure, Helper
from procs import start_listening

COUNTS = (1, 10, 100, 1000)  # connections at once
TESTS = ("ping", "set")  # PING is the multi-bulk form, as clients send it
STREAMS = 32  # iperf3's data streams, beside its control connection
IDLE = 1000
MAXCLIENTS = 1100  # Gorvane's sessions at once: above IDLE and the largest count


class Sizes:
    """redis-benchmark's connection counts and -n at one connection and at
    more, iperf3's -t."""

    def __init__(self, quick):
        # Each run of a test a few seconds at the rates of this machine's loopback.
        self.one, self.more = (1000, 5000) if quick else (30000, 200000)
        # 1000 clients take redis-benchmark seconds to set up, even direct;
        # the idle part still opens 1000 through every relay.
        self.counts = COUNTS[:-1] if quick else COUNTS
        self.seconds = 1 if quick else 3

    def requests(self, count):
        return max(self.one if count == 1 else self.more, count)


def nofile_hard():
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 1 << 16 if hard == resource.RLIM_INFINITY else hard


def raise_nofile():
    """The soft limit of open files up to the hard one, for this process and
    every one it starts: 1000 connections take 2000 to 3000 descriptors."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = nofile_hard()
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


# ---------------------------------------------------------------- contenders

def haproxy(splice):
    def argv(ctx, servers):
        # Two descriptors a connection, within the hard limit it inherits.
        maxconn = max(256, min(4096, (nofile_hard() - 256) // 2))
        path = os.path.join(ctx.dir, "haproxy.cfg")
        with open(path, "w") as f:
            f.write("global\n    nbthread 1\n    maxconn %d\n"
                    "defaults\n    mode tcp\n    maxconn %d\n    timeout connect 10s\n"
                    "    timeout client 1h\n    timeout server 1h\n%s"
                    "frontend relay\n    bind %s:%d\n    default_backend servers\n"
                    "backend servers\n    server s1 %s:%d\n"
                    % (maxconn, maxconn, "    option splice-auto\n" if splice else "",
                       HOST, ctx.listen, HOST, ctx.servers[0]))
        return ["haproxy", "-db", "-f", path]
    return argv


def gorvane(ctx, servers, program=None):
    second = ctx.servers[1] if servers == 2 else 1
    # readonly, disablecli2, enablespy, charmode, timeout, srvport, cli1address,
    # cli1port, cli2address, cli2port, maxclients
    values = [0, 1 if servers == 1 else 0, 0, 0, 0, ctx.listen,
              HOST, ctx.servers[0], HOST, second, MAXCLIENTS]
    with open(os.path.join(ctx.dir, "Gorvane.txt"), "w") as f:
        f.write("".join("%s\n" % v for v in values))
    return [program or ctx.gorvane]


def gorvane_at(program):
    """Gorvane's contender for another build of it."""
    return lambda ctx, servers: gorvane(ctx, servers, program)


class Contender:
    def __init__(self, name, label, argv, servers):
        self.name, self.label, self.argv, self.servers = name, label, argv, servers


CONTENDERS = [
    Contender("direct", "direct (no relay)", None, (1,)),
    Contender("haproxy", "haproxy, 1 thread", haproxy(False), (1,)),
    Contender("haproxy-splice", "haproxy, 1 thread, splice-auto", haproxy(True), (1,)),
    Contender("gorvane", "Gorvane", gorvane, (1, 2)),
]


def variant(label, program):
    """Gorvane's rows for another build, named gorvane@label."""
    return Contender("gorvane@" + label, "Gorvane " + label, gorvane_at(program), (1, 2))


def label(contender, servers):
    if contender.name.split("@")[0] != "gorvane":
        return contender.label
    return "%s, %s" % (contender.label, "server 2 off" if servers == 1 else "server 2 on")


def key(servers, what):
    return "m%d:%s" % (servers, what)


class Relay:
    """The contender's relay in front of the servers' ports; target is the
    port the clients connect to."""

    def __init__(self, contender, servers, ports, directory, program):
        self.dir, self.servers, self.gorvane = directory, ports, program
        self.program = None
        self.target = ports[0]
        if contender.argv:
            def argv_for(port):
                self.listen = port
                return contender.argv(self, servers)
            self.program, self.target = start_listening(argv_for, directory)

    def ticks(self):
        return self.program.cpu_ticks() if self.program else None

    def rss(self):
        return self.program.rss_kib() if self.program else None

    def stop(self):
        if self.program:
            self.program.stop()


class Stack:
    """Processes started for one part, each stopped on the way out."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="gorvane-bench-many-")
        self.dir = self.tmp.name
        self.items = []

    def add(self, thing):
        self.items.append(thing)
        return thing

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for thing in reversed(self.items):
            try:
                thing.stop()
            except Exception:
                pass
        self.tmp.cleanup()


# ---------------------------------------------------------------- redis-benchmark

class Redis:
    """A redis-server of its own on a free port, keeping nothing on disk,
    that answers DEBUG DIGEST."""

    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(dir=parent)
        self.program, self.port = start_listening(lambda port: [
            "redis-server", "--port", str(port), "--bind", HOST, "--save", "", "--appendonly", "no",
            "--dir", self.dir, "--logfile", "", "--enable-debug-command", "yes"], self.dir)

    def cli(self, *words):
        done = subprocess.run(["redis-cli", "-h", HOST, "-p", str(self.port)] + list(words),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        if done.returncode != 0:
            raise Failure("redis-cli %s ended with %d" % (" ".join(words), done.returncode))
        return done.stdout.decode()

    def calls(self):
        return {m.group(1): int(m.group(2))
                for m in re.finditer(r"cmdstat_(\w+):calls=(\d+)", self.cli("info", "commandstats"))}

    def wait_calls(self, which, expected):
        """Waits for every request of each test to have run here: server 2's
        copy may still be on its way."""
        deadline = time.monotonic() + WAIT / 6
        while True:
            got = [self.calls().get(t, 0) for t in TESTS]
            if min(got) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if got != [expected] * len(TESTS):
            raise Failure("server %d ran %s of %s, not %d each" % (which, got, "/".join(TESTS), expected))

    def digest(self):
        return self.cli("debug", "digest").strip()

    def stop(self):
        self.program.stop()


def redis_benchmark(port, count, requests):
    # -r spreads SET over many keys, so that the servers' digests compare
    # more than one key.
    argv = ["redis-benchmark", "-h", HOST, "-p", str(port), "-c", str(count), "-n", str(requests),
            "-r", "100000", "-t", "ping_mbulk,set", "--csv"]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=4 * WAIT)
    out = done.stdout.decode(errors="replace")
    rows = {}
    for line in out.splitlines()[1:]:
        cells = [c.strip('"') for c in line.split('","')]
        if len(cells) == 8:
            rows[cells[0]] = cells
    names = {"ping": "PING_MBULK", "set": "SET"}
    if done.returncode != 0 or done.stderr.strip() or sorted(rows) != sorted(names.values()):
        said = (done.stderr.strip() or done.stdout)[-300:].decode(errors="replace")
        raise Failure("redis-benchmark -c %d ended with %d: %s" % (count, done.returncode, said))
    result = {}
    for test, name in names.items():
        cells = rows[name]
        # rps, avg, min, p50, p95, p99, max; latencies in ms
        result.update({"%s%d" % (test, count): float(cells[1]),
                       "%s%d:p50" % (test, count): float(cells[4]) * 1000,
                       "%s%d:p99" % (test, count): float(cells[6]) * 1000})
    return result


def redis_part(args, contender, servers, counts, sizes):
    """Request rates and latencies at every count, against fresh servers;
    every server must have run every request, and server 2 hold the same
    data as server 1."""
    with Stack() as stack:
        peers = [stack.add(Redis(stack.dir)) for _ in range(servers)]
        relay = stack.add(Relay(contender, servers, [p.port for p in peers], stack.dir, args.gorvane))
        result = {}
        ran = 0
        for count in counts:
            requests = sizes.requests(count)
            result.update(redis_benchmark(relay.target, count, requests))
            ran += requests
            for which, peer in enumerate(peers):
                peer.wait_calls(which + 1, ran)
            digests = [p.digest() for p in peers]
            if digests[-1] != digests[0]:
                raise Failure("after -c %d server 2's DEBUG DIGEST is %s, server 1's %s"
                              % (count, digests[-1], digests[0]))
        return result


# ---------------------------------------------------------------- iperf3

def iperf_part(args, contender, servers, sizes):
    """MiB/s of iperf3 -P 32 through the relay, at the server, and the
    relay's processor time per MiB the client sent. Server 2, when on, is a
    sink that counts; iperf3 ends its streams with resets, so what server 2
    got is not held to the client's count."""
    with Stack() as stack:
        server, port = start_listening(lambda p: ["iperf3", "-s", "-B", HOST, "-p", str(p)], stack.dir)
        stack.add(server)
        ports = [port]
        if servers == 2:
            ports.append(stack.add(Helper("sink", conns=STREAMS + 1, resets=True)).port)
        relay = stack.add(Relay(contender, servers, ports, stack.dir, args.gorvane))
        before = relay.ticks()
        done = subprocess.run(["iperf3", "-c", HOST, "-p", str(relay.target), "-P", str(STREAMS),
                               "-t", str(sizes.seconds), "--json"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=sizes.seconds + WAIT)
        after = relay.ticks()
        try:
            report = json.loads(done.stdout)
        except ValueError:
            report = {"error": done.stdout[-300:].decode(errors="replace")}
        if done.returncode != 0 or "error" in report:
            raise Failure("iperf3 ended with %d: %s" % (done.returncode, report.get("error")))
        try:
            sent = report["end"]["sum_sent"]["bytes"]
            got = report["end"]["sum_received"]
        except (KeyError, TypeError):
            raise Failure("iperf3 gave no totals")
        if not 0 < got["bytes"] <= sent:
            raise Failure("iperf3's server got %d bytes of the %d sent" % (got["bytes"], sent))
        result = {"iperf": got["bits_per_second"] / 8 / MIB}
        if before is not None:
            result["iperfcpu"] = (after - before) * 1000 / (sent / MIB)
        return result


# ---------------------------------------------------------------- idle connections

class Acceptor:
    """A listening socket in this process that takes every connection and
    keeps it open, reading nothing while the clients are connected."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((HOST, 0))
        self.sock.listen(4096)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
                self.conns.append(conn)
            except socket.timeout:
                pass
            except OSError:
                break

    def stop(self):
        self.done.set()
        self.thread.join()
        for c in self.conns:
            c.close()
        self.sock.close()


def wait_count(acceptors, count, what):
    deadline = time.monotonic() + WAIT / 2
    while min(len(a.conns) for a in acceptors) < count:
        if time.monotonic() > deadline:
            raise Failure("%s: the servers had %s connections, not %d"
                          % (what, [len(a.conns) for a in acceptors], count))
        time.sleep(0.01)


def all_ended_empty(conns):
    """Every connection must end without a byte: nobody sent any."""
    selector = selectors.DefaultSelector()
    for c in conns:
        c.setblocking(False)
        selector.register(c, selectors.EVENT_READ)
    left = len(conns)
    deadline = time.monotonic() + WAIT / 2
    while left:
        if time.monotonic() > deadline:
            raise Failure("%d server connections did not end after the clients closed" % left)
        for item, _ in selector.select(1):
            try:
                data = item.fileobj.recv(4096)
            except ConnectionResetError:
                data = b""
            if data:
                raise Failure("a server got %d bytes on an idle connection" % len(data))
            selector.unregister(item.fileobj)
            item.fileobj.close()  # our end too, so that the relay's session is over
            left -= 1
    selector.close()


class Clients:
    def __init__(self):
        self.conns = []

    def stop(self):
        for c in self.conns:
            c.close()
        self.conns = []


def idle_part(args, contender, servers, count=IDLE):
    """The relay's resident size (VmRSS summed over its processes) before any
    client and with count idle connections open, and the seconds their
    connects took one after another."""
    with Stack() as stack:
        acceptors = [stack.add(Acceptor()) for _ in range(servers)]
        relay = stack.add(Relay(contender, servers, [a.port for a in acceptors], stack.dir, args.gorvane))
        time.sleep(0.2)
        before = relay.rss()
        clients = stack.add(Clients())
        start = time.monotonic()
        for _ in range(count):
            clients.conns.append(socket.create_connection((HOST, relay.target), timeout=WAIT))
        wait_count(acceptors, count, label(contender, servers))
        took = time.monotonic() - start
        time.sleep(0.5)  # the relay settles
        rss = relay.rss()
        clients.stop()
        for a in acceptors:
            all_ended_empty(a.conns)
        return {"rss0": before, "rss": rss, "connect": took}


# ---------------------------------------------------------------- a repetition

def repetition(args, contenders, counts, sizes, rep, add, attempt):
    for contender in contenders:
        for servers in contender.servers:
            what = label(contender, servers)
            parts = [("redis", lambda: redis_part(args, contender, servers, counts, sizes)),
                     ("iperf3", lambda: iperf_part(args, contender, servers, sizes))]
            if contender.argv:
                parts.append(("%d idle" % IDLE, lambda: idle_part(args, contender, servers)))
            for part, fn in parts:
                found = attempt("%s, %s" % (what, part), fn)
                add(contender.name, rep, {key(servers, k): v for k, v in (found or {}).items()})


# ---------------------------------------------------------------- report

def tables(contenders, counts, cell):
    """(heading, columns, lines) for each table; cell(name, key, digits)
    gives one figure."""
    lines = []
    columns = []
    for test in TESTS:
        columns += [("%s req/s" % test.upper(), 0), ("%s p50 µs" % test.upper(), 0), ("%s p99 µs" % test.upper(), 0)]
    for count in counts:
        for contender in contenders:
            for servers in contender.servers:
                cells = []
                for test in TESTS:
                    base = "%s%d" % (test, count)
                    cells += [cell(contender.name, key(servers, base), 0),
                              cell(contender.name, key(servers, base + ":p50"), 0),
                              cell(contender.name, key(servers, base + ":p99"), 0)]
                lines.append(("%d, %s" % (count, label(contender, servers)), cells))
    redis = ("redis-benchmark -c, contender", [(None, name, None) for name, _ in columns], lines)
    flow = [("iperf", "iperf3 -P %d MiB/s" % STREAMS, 0), ("iperfcpu", "iperf3 CPU ms/MiB", 2),
            ("rss0", "RSS KiB, no client", 0), ("rss", "RSS KiB, %d idle" % IDLE, 0),
            ("connect", "%d connects s" % IDLE, 2)]
    lines = [(label(c, servers), [cell(c.name, key(servers, k), d) for k, _, d in flow])
             for c in contenders for servers in c.servers]
    return [redis, ("many connections", [(None, h, None) for _, h, _ in flow], lines)]


def checks(r, counts, variant=""):
    """(label, ratio, op, goal): level with haproxy within 5 %; server 2 on
    at 0.9 of off's rate or more and at most 1.15 of its p99 from 10
    connections on, the relay's bottleneck (shown without a target at one);
    variant names the build standing for Gorvane."""
    out = []
    me = "gorvane" + variant
    for count in counts:
        for test in TESTS:
            base = "%s%d" % (test, count)
            out.append(("many, -c %d %s req/s: Gorvane / haproxy" % (count, test.upper()),
                        r(me, key(1, base), "haproxy", key(1, base)), ">=", 0.95))
            out.append(("many, -c %d %s p99: Gorvane / haproxy" % (count, test.upper()),
                        r(me, key(1, base + ":p99"), "haproxy", key(1, base + ":p99")), "<=", 1.05))
    for other, goal in (("haproxy", 1.5), ("haproxy-splice", 1.0)):
        out.append(("many, iperf3 -P %d: Gorvane / %s" % (STREAMS, other),
                    r(me, key(1, "iperf"), other, key(1, "iperf")), ">=", goal))
    for other in ("haproxy", "haproxy-splice"):
        out.append(("many, RSS with %d idle: Gorvane / %s" % (IDLE, other),
                    r(me, key(1, "rss"), other, key(1, "rss")), "<=", 1.05))
    for count in counts:
        for test in TESTS:
            base = "%s%d" % (test, count)
            judged = count >= 10
            out.append(("many, -c %d %s req/s, Gorvane: server 2 on / off" % (count, test.upper()),
                        r(me, key(2, base), me, key(1, base)), ">=" if judged else None, 0.9))
            out.append(("many, -c %d %s p99, Gorvane: server 2 on / off" % (count, test.upper()),
                        r(me, key(2, base + ":p99"), me, key(1, base + ":p99")), "<=" if judged else None, 1.15))
    out += [
        ("many, iperf3 -P %d, Gorvane: server 2 on / off" % STREAMS,
         r(me, key(2, "iperf"), me, key(1, "iperf")), None, None),
        ("many, iperf3 CPU per MiB: Gorvane / haproxy",
         r(me, key(1, "iperfcpu"), "haproxy", key(1, "iperfcpu")), None, None),
        ("many, iperf3 -P %d: Gorvane / direct" % STREAMS,
         r(me, key(1, "iperf"), "direct", key(1, "iperf")), None, None),
    ]
    return out
