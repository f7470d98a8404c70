"""The contenders' processes: started in a session of their own, watched
through /proc, and stopped with everything they started."""
import glob
import os
import signal
import socket
import subprocess
import time

from peers import HOST, Failure, stop_group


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


def stat_ticks(pid):
    """utime + stime from /proc/PID/stat, in clock ticks: every thread's."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat
    except OSError:
        return 0


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def listening(port, pid):
    """Whether anything listens on port in the network namespace of pid."""
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] == "0A" and int(parts[1].split(":")[1], 16) == port:
                    return True
    except OSError:
        pass
    return False


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def cpu_used(before, after):
    return sum(ns - before.get(p, 0) for p, ns in after.items()) / 1e9


class Program:
    """One program's processes, all in one session of their own; prefix
    runs it elsewhere (in a network namespace)."""

    def __init__(self, argv, cwd, port, trace=None, prefix=()):
        self.traced = trace is not None
        if self.traced:
            argv = ["strace", "-f", "-c", "-o", trace] + argv
        self.logpath = os.path.join(cwd, "%s.log" % os.path.basename(argv[0]))
        with open(self.logpath, "wb") as log:
            self.proc = subprocess.Popen(list(prefix) + argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while not listening(port, self.proc.pid):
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

    def rss_kib(self):
        return sum(rss_kib(p) for p in self.pids())

    def cpu_ticks(self):
        """Seconds of processor time from /proc/PID/stat, summed over the
        processes."""
        return sum(stat_ticks(p) for p in self.pids()) / os.sysconf("SC_CLK_TCK")

    def log(self):
        with open(self.logpath, "rb") as f:
            return f.read().decode(errors="replace")

    def log_tail(self):
        return self.log()[-300:]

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


def start_listening(argv_for, cwd, trace=None, prefix=()):
    """Starts argv_for(port) on a free port; a port found free can be taken
    before the program binds it, so a fresh one is tried then. Returns the
    program and its port."""
    attempts = 3
    while True:
        port = free_port()
        try:
            return Program(argv_for(port), cwd, port, trace, prefix), port
        except Failure:
            attempts -= 1
            if attempts == 0:
                raise
