"""The network scenario: the client, the relay and the servers each in a
network namespace of this process, the servers behind a link that delays
and loses packets.

The client's namespace (c) and the relay's (g) are joined by a veth pair;
the relay's and the servers' (s) each have a tap on a vde_switch hub of its
own, and a wirefilter between the two hubs delays every packet by the given
one-way delay, in each direction, and loses the given share of them (this
kernel has no netem). Each vde program runs as a daemon with its pid file,
started with no input and its output in a log, inside one of the
namespaces, so that closing the namespaces finds it even when a pid file
was never written.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from peers import WAIT, Failure, Helper, pattern_digest, MIB

PREFIX = "gorvane-bench-"
CLIENT_SIDE = ("10.77.1.2", "10.77.1.1")  # the client's address, the relay's
SERVER_SIDE = ("10.77.2.1", "10.77.2.2")  # the relay's address, the servers'
CONDITIONS = ((10, 0), (10, 1), (50, 0), (50, 1))  # one-way delay ms, loss %


def missing():
    """Why the scenario cannot run here, or None."""
    if os.geteuid() != 0:
        return "it needs root for its network namespaces"
    lacking = [p for p in ("ip", "vde_switch", "wirefilter") if not shutil.which(p)]
    if lacking:
        return "%s not installed (scripts/deps.sh bench)" % ", ".join(lacking)
    return None


def run(argv, **kwargs):
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT, **kwargs)
    if done.returncode != 0:
        raise Failure("%s ended with %d: %s" % (" ".join(argv), done.returncode,
                                                done.stderr.decode(errors="replace").strip()[-300:]))
    return done.stdout.decode()


def alive(pid):
    """Whether pid runs: a process that has ended but was not yet waited for
    (its parent may be gone too) has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def remove_namespace(name):
    """Ends every process in the namespace, then the namespace (with the
    veth and tap devices in it)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [int(p) for p in run(["ip", "netns", "pids", name]).split()]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.02)
    run(["ip", "netns", "del", name])


def workdir(pid):
    return os.path.join(tempfile.gettempdir(), "%snet-%d" % (PREFIX, pid))


def remove_stale():
    """Namespaces and files left by a run that was killed outright."""
    for name in run(["ip", "netns", "list"]).split():
        if name.startswith(PREFIX):
            owner = name[len(PREFIX):].split("-")[0]
            if owner.isdigit() and not alive(int(owner)):
                remove_namespace(name)
                shutil.rmtree(workdir(int(owner)), ignore_errors=True)


class Links:
    """The three namespaces and the devices and daemons between them."""

    def __init__(self):
        remove_stale()
        self.dir = workdir(os.getpid())
        shutil.rmtree(self.dir, ignore_errors=True)
        os.mkdir(self.dir, 0o700)
        self.ns = {side: "%s%d-%s" % (PREFIX, os.getpid(), side) for side in "cgs"}
        self.made = []
        self.filter = None
        try:
            self.build()
        except BaseException:
            self.close()
            raise

    def prefix(self, side):
        return ["ip", "netns", "exec", self.ns[side]]

    def build(self):
        for side in "cgs":
            run(["ip", "netns", "add", self.ns[side]])
            self.made.append(self.ns[side])
            run(["ip", "-n", self.ns[side], "link", "set", "lo", "up"])
        run(["ip", "link", "add", "c0", "netns", self.ns["c"], "type", "veth",
             "peer", "name", "g0", "netns", self.ns["g"]])
        self.address("c", "c0", CLIENT_SIDE[0])
        self.address("g", "g0", CLIENT_SIDE[1])
        for side, address in zip("gs", SERVER_SIDE):
            self.daemon(side, "hub-" + side, ["vde_switch", "--hub", "-s", self.hub(side), "-t", "tap0"])
            self.wait_for_tap(side)
            self.address(side, "tap0", address)

    def hub(self, side):
        return os.path.join(self.dir, "hub-" + side)

    def address(self, side, device, address):
        run(["ip", "-n", self.ns[side], "addr", "add", address + "/24", "dev", device])
        run(["ip", "-n", self.ns[side], "link", "set", device, "up"])

    def wait_for_tap(self, side):
        deadline = time.monotonic() + 10
        while "tap0" not in run(["ip", "-n", self.ns[side], "-o", "link"]):
            if time.monotonic() > deadline:
                raise Failure("vde_switch made no tap: %s" % self.log("hub-" + side))
            time.sleep(0.02)

    def log(self, name):
        with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
            return f.read()[-300:]

    def daemon(self, side, name, argv):
        """Starts argv as a daemon in the side's namespace; returns its pid."""
        pidfile = os.path.join(self.dir, name + ".pid")
        with open(os.path.join(self.dir, name + ".log"), "wb") as log:
            subprocess.run(self.prefix(side) + argv + ["--daemon", "--pidfile", pidfile],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=WAIT)
        deadline = time.monotonic() + 10
        while True:
            try:
                with open(pidfile) as f:
                    return int(f.read())
            except (OSError, ValueError):
                if time.monotonic() > deadline:
                    raise Failure("%s did not start: %s" % (argv[0], self.log(name)))
                time.sleep(0.02)

    def shape(self, delay, loss):
        """Puts a fresh wirefilter between the hubs."""
        self.stop_filter()
        name = "filter-%d-%g" % (delay, loss)
        self.filter = self.daemon("s", name, ["wirefilter", "-v", "%s:%s" % (self.hub("g"), self.hub("s")),
                                              "-d", str(delay), "-l", "%g" % loss])
        time.sleep(0.3)  # both plugs connected

    def stop_filter(self):
        if self.filter:
            os.kill(self.filter, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while alive(self.filter) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.filter = None

    def close(self):
        errors = []
        for name in reversed(self.made):
            try:
                remove_namespace(name)
            except (Failure, OSError, subprocess.SubprocessError) as e:
                errors.append(str(e))
        self.made = []
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise Failure("the network scenario left: %s" % "; ".join(errors))


class Place:
    """Where a contender runs in the scenario, as start_contender needs it."""
    fork = False

    def __init__(self, links, directory, gorvane, servers):
        self.dir, self.gorvane, self.servers = directory, gorvane, servers
        self.bind, self.server_host = CLIENT_SIDE[1], SERVER_SIDE[1]
        self.prefix = links.prefix("g")


def transfer(links, gorvane, row, servers, upload, size, start_contender):
    """MiB/s of one transfer of size bytes through row's relay: the client
    uploads to the servers, or server 1 sends to the client. Every byte is
    checked by its count and SHA-256 at the far end; server 2 must have had
    the client's stream too."""
    digest = pattern_digest(size)
    with tempfile.TemporaryDirectory(dir=links.dir) as directory:
        peers, contender, client = [], None, None
        try:
            for which in range(servers):
                source = not upload and which == 0
                peers.append(Helper("source" if source else "sink", links.prefix("s"), host=SERVER_SIDE[1],
                                    expected=size if upload else 0, send=size if source else 0, digest=True))
            place = Place(links, directory, gorvane, [p.port for p in peers])
            contender = start_contender(place, row, servers)
            client = Helper("client", links.prefix("c"), host=CLIENT_SIDE[1], port=place.listen,
                            send=size if upload else 0, expected=0 if upload else size, digest=True)
            start = float(client.expect("start")[0])
            if upload:
                end = max(float(p.until("done", 10 * WAIT)[1]) for p in peers)
            else:
                end = float(client.until("done", 10 * WAIT)[1])
            check(client, 0 if upload else size, digest, "the client")
            for which, p in enumerate(peers):
                check(p, size if upload else 0, digest, "server %d" % (which + 1))
            return size / MIB / (end - start)
        finally:
            for p in ([client] if client else []) + peers:
                p.stop()
            if contender:
                contender.stop()


def check(peer, size, digest, who):
    total, _, got, _ = peer.until("eof")
    if int(total) != size or (size and got != digest):
        raise Failure("%s got %s bytes (SHA-256 %s), not %d" % (who, total, got[:12], size))
