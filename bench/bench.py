#!/usr/bin/env python3
"""Gorvane side by side with the relays users pick instead, on loopback.

Usage: bench.py --gorvane PATH [--quick] [--rows NAME,...]

Every contender runs in the same run and the ratios are computed from it.
Prints one Markdown table, then the ratios against the targets. Exits 1 when
a sink got any byte count other than the one sent, or a run did not finish;
speed itself is never a reason to fail.
"""
import argparse
import glob
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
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


class Contender:
    """One contender's processes, all in one session of their own."""

    def __init__(self, argv, cwd, port, trace=None):
        self.traced = trace is not None
        if self.traced:
            argv = ["strace", "-f", "-c", "-o", trace] + argv
        self.logpath = os.path.join(cwd, "contender.log")
        with open(self.logpath, "wb") as log:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while not listening(port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise Failure("contender never listened: " + self.log_tail())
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


def cpu_used(before, after):
    return sum(ns - before.get(p, 0) for p, ns in after.items()) / 1e9


# ---------------------------------------------------------------- contenders
# Each row builds its command for one run: ctx holds the listening port, the
# servers' ports and a fresh working directory. servers is 1 or 2.

def socat_relay(buffer):
    def argv(ctx, servers):
        return (["socat"] + (["-b%d" % buffer] if buffer else []) +
                ["TCP-LISTEN:%d,bind=%s,reuseaddr" % (ctx.listen, HOST),
                 "TCP:%s:%d" % (HOST, ctx.servers[0])])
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
        return (["socat"] + (["-b%d" % buffer] if buffer else []) +
                ["TCP-LISTEN:%d,bind=%s,reuseaddr" % (ctx.listen, HOST), "EXEC:bash " + script])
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


class Row:
    def __init__(self, name, label, argv, servers, spy=None):
        self.name, self.label, self.argv = name, label, argv
        self.servers = servers  # the throughput scenarios it takes part in
        self.spy = spy          # bytes in the spy file per byte relayed
        self.main = servers[0]  # the set-up for its memory, calls, idle and round trip


ROWS = [
    Row("direct", "direct (no relay)", None, (1, 2)),
    Row("socat", "socat, default buffer", socat_relay(0), (1,)),
    Row("socat-256", "socat -b256", socat_relay(CHUNK), (1,)),
    Row("ncat", "ncat through ncat", ncat_chain, (1,)),
    Row("tee", "socat tee pipeline", socat_tee(0), (2,)),
    Row("tee-256", "socat tee pipeline -b256", socat_tee(CHUNK), (2,)),
    Row("gorvane", "Gorvane", gorvane(0, 0), (1, 2)),
    Row("gorvane-hex", "Gorvane, recording hex", gorvane(1, 0), (1, 2), spy=3),
    Row("gorvane-raw", "Gorvane, recording raw", gorvane(1, 1), (1, 2), spy=1),
]


# ---------------------------------------------------------------- one run

class Run:
    """Sinks, the contender and its working directory for one measurement."""

    def __init__(self, args, row, servers, roles, expected, trace=None):
        self.row = row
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
                # A port found free can be taken before the contender binds it.
                for attempt in range(3):
                    self.listen = free_port()
                    try:
                        self.contender = Contender(row.argv(self, servers), self.dir, self.listen, tracefile)
                        break
                    except Failure:
                        if attempt == 2:
                            raise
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
        busy = cpu_used(before, run.cpu()) / (time.monotonic() - start)
        run.finish(64 * (trips + warm), 2 * 64 * (trips + warm))
        times.sort()
        return {"p50": times[len(times) // 2], "p99": times[len(times) * 99 // 100],
                "rtcpu": 100 * busy if run.contender else None}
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


# ---------------------------------------------------------------- report

def spread(values, digits):
    if not values:
        return "-"
    fmt = "%%.%df" % digits
    med = statistics.median(values)
    if len(values) == 1:
        return fmt % med
    return (fmt + " [" + fmt + "–" + fmt + "]") % (med, min(values), max(values))


def median(results, name, key):
    values = results.get((name, key))
    return statistics.median(values) if values else None


COLUMNS = [
    ("mibs1", "1 server MiB/s", 0),
    ("cpu1", "1 server CPU ms/MiB", 1),
    ("mibs2", "2 servers MiB/s", 0),
    ("cpu2", "2 servers CPU ms/MiB", 1),
    ("p50", "round trip p50 µs", 1),
    ("p99", "round trip p99 µs", 1),
    ("rtcpu", "round trip % of a core", 0),
    ("idle", "idle % of a core", 3),
    ("rss", "peak RSS KiB", 0),
    ("callsmib", "syscalls/MiB", 0),
]


def print_table(rows, results):
    print("| contender | " + " | ".join(c[1] for c in COLUMNS) + " |")
    print("|---" * (len(COLUMNS) + 1) + "|")
    for row in rows:
        cells = [spread(results.get((row.name, key), []), digits) for key, _, digits in COLUMNS]
        print("| %s | %s |" % (row.label, " | ".join(cells)))


def print_ratios(results):
    def ratio(a, key_a, b, key_b):
        x, y = median(results, a, key_a), median(results, b, key_b)
        return x / y if x is not None and y else None

    checks = [
        ("1 server: Gorvane / socat -b256", ratio("gorvane", "mibs1", "socat-256", "mibs1"), ">=", 3),
        ("2 servers: Gorvane / socat tee -b256", ratio("gorvane", "mibs2", "tee-256", "mibs2"), ">=", 1.5),
        ("round trip p50: Gorvane / socat", ratio("gorvane", "p50", "socat", "p50"), "<=", 0.9),
        ("round trip p99: Gorvane / socat", ratio("gorvane", "p99", "socat", "p99"), "<=", 0.9),
        ("idle: Gorvane, % of a core", median(results, "gorvane", "idle"), "<=", 0.1),
        ("peak RSS: Gorvane / socat", ratio("gorvane", "rss", "socat", "rss"), "<=", 0.5),
        ("syscalls per 256-byte chunk, Gorvane, 1 server",
         (median(results, "gorvane", "callsmib") or 0) / (MIB / CHUNK) or None, "<=", 3),
    ]
    for form in ("hex", "raw"):
        for servers in (1, 2):
            key = "mibs%d" % servers
            checks.append(("recording %s, %d server%s: on / off" % (form, servers, "s" if servers == 2 else ""),
                           ratio("gorvane-" + form, key, "gorvane", key), ">=", 0.5))
    shown = [
        ("1 server: Gorvane / socat, default buffer", ratio("gorvane", "mibs1", "socat", "mibs1")),
        ("1 server: Gorvane / direct", ratio("gorvane", "mibs1", "direct", "mibs1")),
        ("2 servers: Gorvane / socat tee, default buffer", ratio("gorvane", "mibs2", "tee", "mibs2")),
        ("2 servers: Gorvane / direct", ratio("gorvane", "mibs2", "direct", "mibs2")),
        ("1 server, CPU per MiB: Gorvane / socat -b256", ratio("gorvane", "cpu1", "socat-256", "cpu1")),
        ("2 servers, CPU per MiB: Gorvane / socat tee -b256", ratio("gorvane", "cpu2", "tee-256", "cpu2")),
    ]
    print()
    print("| ratio (medians of this run) | value | target | met |")
    print("|---|---|---|---|")
    for label, value, op, goal in checks:
        if value is None:
            continue
        printed = round(value, 3)  # judged as printed
        met = printed >= goal if op == ">=" else printed <= goal
        print("| %s | %.3f | %s %s | %s |" % (label, value, op, goal, "yes" if met else "NO"))
    for label, value in shown:
        if value is not None:
            print("| %s | %.3f | | |" % (label, value))


def print_notes(rows, results):
    print()
    print("Receives per MiB at each sink, a measure of how often a relay's sends woke it:")
    for row in rows:
        counts = ["%s %s" % (label, spread(results.get((row.name, key), []), 0))
                  for key, label in (("wakes1", "1 server"), ("wakes2", "2 servers"))
                  if results.get((row.name, key))]
        if counts:
            print("- %s: %s" % (row.label, "; ".join(counts)))
    print()
    print("System calls per MiB by call, from strace:")
    for row in rows:
        calls = results.get((row.name, "bycall"))
        if calls:
            top = sorted(calls[0].items(), key=lambda kv: -kv[1])[:5]
            print("- %s, calls per MiB: %s" % (row.label, ", ".join("%s %.0f" % (n, c) for n, c in top)))


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--gorvane", help="path of the Gorvane program")
    parser.add_argument("--quick", action="store_true", help="small sizes, two repetitions (CI)")
    parser.add_argument("--rows", help="comma-separated row names (default: all)")
    parser.add_argument("--role", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        helper_main(args.role[0], int(args.role[1]))
        return 0
    if not args.gorvane:
        parser.error("--gorvane is required")
    args.gorvane = os.path.abspath(args.gorvane)

    rows = ROWS if not args.rows else [r for r in ROWS if r.name in args.rows.split(",")]
    reps = 2 if args.quick else 5
    size = (16 if args.quick else 256) * MIB
    trips = 2000 if args.quick else 20000
    idle_s = 1.0 if args.quick else 4.0
    traced = (2 if args.quick else 16) * MIB

    results = {}
    failures = []

    def add(name, values):
        for key, value in values.items():
            if value is not None:
                results.setdefault((name, key), []).append(value)

    def attempt(what, fn):
        try:
            return fn()
        except (Failure, OSError) as e:
            failures.append("%s: %s" % (what, e))
            print("FAILED %s: %s" % (what, e), file=sys.stderr, flush=True)
            return None

    began = time.monotonic()
    for rep in range(reps):
        print("repetition %d of %d" % (rep + 1, reps), file=sys.stderr, flush=True)
        for row in rows:
            for servers in row.servers:
                r = attempt("%s, %d server(s)" % (row.name, servers), lambda: stream(args, row, servers, size))
                if r:
                    add(row.name, {"mibs%d" % servers: r["mibs"], "cpu%d" % servers: r.get("cpu"),
                                   "wakes%d" % servers: r["wakes"]})
                    if servers == row.main:
                        add(row.name, {"rss": r["rss"]})
            r = attempt("%s, round trip" % row.name, lambda: round_trips(args, row, row.main, trips))
            if r:
                add(row.name, r)
        relays = [row for row in rows if row.argv]
        r = attempt("idle", lambda: idle(args, relays, idle_s))
        for name, values in (r or {}).items():
            add(name, values)

    print("system calls under strace", file=sys.stderr, flush=True)
    for row in rows:
        if row.argv:
            # A run that relays nothing gives the calls of start-up and ending.
            r0 = attempt("%s, strace" % row.name, lambda: stream(args, row, row.main, 0, trace=True))
            r = attempt("%s, strace" % row.name, lambda: stream(args, row, row.main, traced, trace=True))
            if r and r0:
                (calls, byname), (calls0, byname0) = r["calls"], r0["calls"]
                mib = traced / MIB
                add(row.name, {"callsmib": (calls - calls0) / mib,
                               "bycall": {n: (c - byname0.get(n, 0)) / mib for n, c in byname.items()}})

    print("Loopback, %s, %d cores; %d MiB per throughput run, %d round trips of 64 bytes, "
          "%.0f s idle, %d MiB under strace; median [min–max] of %d runs; took %.0f s."
          % (cpu_model(), os.cpu_count(), size // MIB, trips, idle_s, traced // MIB, reps,
             time.monotonic() - began))
    print()
    print_table(rows, results)
    print_ratios(results)
    print_notes(rows, results)
    if failures:
        print("\n%d run(s) failed:" % len(failures))
        for f in failures:
            print("- " + f)
        return 1
    return 0


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
