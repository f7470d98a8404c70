#!/usr/bin/env python3
"""Runs Gorvane in the environment that its systemd unit gives it, rebuilt
without systemd, and checks that it listens, relays and records there.

    unitenv.py UNIT [PROGRAM] [INSTANCE]

UNIT is gorvane.service or gorvane@.service (then started as INSTANCE, default
"mirror"); PROGRAM replaces the path of its ExecStart=, for a build tree. It
is run from a root-owned copy in the rebuilt /var/lib: a build tree under
/tmp is hidden there, and one under a private home is out of the user's reach.

From the unit it takes the working directory, the state directory, the
read-only bind of the settings onto ./Gorvane.txt, the file mode mask and the
dynamic user, and rebuilds them in a mount and network namespace of its own
(so the default ports are free and nothing outside is touched): every mount
read-only, /tmp and /var/tmp empty and read-only, a fresh /var/lib holding
only the state directory, owned by an unprivileged user that is in no group,
keeps no capability and gains no privilege. The settings bound there are
the test's own (the defaults with spy recording on), standing in for the
conffile. It then checks that this user can write nowhere but in the state
directory, not even ./Gorvane.txt, and that Gorvane listens on its default
port, relays both ways, writes its spy file in the state directory and ends
by SIGTERM when stopped.

It cannot show what only systemd does: allocating the dynamic user, the
/var/lib/private layout behind it, the system call filter, the capability
bounding set, the address family restriction, PrivateDevices, ProtectHome,
the journal's time stamps and Restart=. systemd-analyze verify and security
check those directives on the installed package (scripts/package-deb.sh).

Needs root for the namespaces and the change of user; skipped (77) otherwise.
"""
import os
import re
import socket
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

SKIP = 77
UID = GID = 61875  # in systemd's range for dynamic users, used by nobody here
SPY_SETTINGS = "0\n0\n1\n0\n0\n27254\n127.0.0.1\n27255\n127.0.0.1\n27256\n"
TIMEOUT_S = 10


def fail(message):
    sys.exit("unitenv: " + message)


def service_section(unit, instance):
    """The [Service] settings of the unit, specifiers resolved; each a list."""
    values, section = {}, None
    for line in unit.read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]":
            key, _, value = line.partition("=")
            value = value.replace("%S", "/var/lib").replace("%i", instance).replace("%%", "%")
            values.setdefault(key, []).append(value)
    return values


def one(values, key):
    if len(values.get(key, [])) != 1:
        fail("the unit needs exactly one %s=" % key)
    return values[key][0]


def environment(unit, instance):
    """What the unit gives the program, checked against what Gorvane needs."""
    v = service_section(unit, instance)
    env = {
        "program": one(v, "ExecStart").split()[0],
        "workdir": Path(one(v, "WorkingDirectory")),
        "state": Path("/var/lib") / one(v, "StateDirectory"),
        "bind": one(v, "BindReadOnlyPaths").split(":"),
        "umask": int(one(v, "UMask"), 8),
    }
    if one(v, "DynamicUser") != "yes":
        fail("the unit does not run under a dynamic user")
    if env["workdir"] != env["state"]:
        fail("the working directory %s is not the state directory %s" % (env["workdir"], env["state"]))
    if len(env["bind"]) != 2 or Path(env["bind"][1]) != env["workdir"] / "Gorvane.txt":
        fail("the settings are not bound onto ./Gorvane.txt: %s" % env["bind"])
    return env


def in_own_namespaces():
    """Re-runs this script in new mount and network namespaces; returns there."""
    if os.environ.get("GORVANE_UNITENV_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        print("skipped: needs root for the namespaces and the change of user")
        sys.exit(SKIP)
    env = dict(os.environ, GORVANE_UNITENV_NS="1")
    cmd = ["unshare", "--mount", "--net", "--propagation", "private", sys.executable] + sys.argv
    sys.exit(subprocess.run(cmd, env=env).returncode)


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def build(env):
    """Read-only everywhere, then a fresh /var/lib with the state directory."""
    points = [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()]
    for point in points:
        # Some kernel file systems refuse; the write probes below tell the truth.
        subprocess.run(["mount", "-o", "remount,bind,ro", point], stderr=subprocess.DEVNULL)
    for tmp in ("/tmp", "/var/tmp"):
        mount("-t", "tmpfs", "-o", "ro,mode=1777", "tmpfs", tmp)
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/lib")
    state = env["state"]
    state.mkdir(mode=0o755)
    os.chown(state, UID, GID)
    settings = Path("/var/lib/settings-standing-in-for-the-conffile.txt")
    settings.write_text(SPY_SETTINGS)
    target = Path(env["bind"][1])
    target.touch()  # the mount point, as systemd makes it
    mount("--bind", str(settings), str(target))
    mount("-o", "remount,bind,ro", str(target))
    if "program copy" in env:
        program = Path("/var/lib/program-under-test")
        program.write_bytes(env["program copy"])
        program.chmod(0o755)
        env["program"] = str(program)


def as_service_user(cmd):
    return ["setpriv", "--reuid=%d" % UID, "--regid=%d" % GID, "--clear-groups", "--no-new-privs",
            "--inh-caps=-all", "--bounding-set=-all", "--"] + cmd


def check_nowhere_else_to_write(env):
    state = str(env["state"])
    places = ["/", "/etc", "/tmp", "/var/tmp", "/var/lib", "/dev/shm", "/run", "/root", "/home", state]
    probe = 'for d; do if ( : > "$d/.probe" ) 2>/dev/null; then echo "$d"; rm -f "$d/.probe"; fi; done'
    out = subprocess.run(as_service_user(["sh", "-c", probe, "sh"] + places), capture_output=True,
                         text=True, check=True).stdout.split()
    if out != [state]:
        fail("the service user can write in %s, want only %s" % (out, state))
    settings = subprocess.run(as_service_user(["sh", "-c", ": >> Gorvane.txt"]), cwd=state, capture_output=True)
    if settings.returncode == 0:
        fail("the service user can write ./Gorvane.txt")
    print("unitenv: the service user can write only in %s, and not its Gorvane.txt" % state)


class Server(threading.Thread):
    """Accepts one connection on 127.0.0.1:port and records it; echo sends it back."""

    def __init__(self, port, echo):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.echo, self.received, self.done = echo, b"", threading.Event()

    def run(self):
        conn, _ = self.listener.accept()
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                self.received += data
                if self.echo:
                    conn.sendall(data)
        self.done.set()


def connect(port):
    deadline = time.monotonic() + TIMEOUT_S
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        except OSError:
            if time.monotonic() > deadline:
                fail("Gorvane does not listen on port %d" % port)
            time.sleep(0.05)


def check_service(env):
    server1, server2 = Server(27255, echo=True), Server(27256, echo=False)
    server1.start()
    server2.start()
    program = subprocess.Popen(as_service_user([env["program"]]), cwd=env["workdir"], umask=env["umask"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        with connect(27254) as client:
            client.sendall(b"hello")
            back = b""
            while len(back) < 5:
                data = client.recv(5 - len(back))
                if not data:
                    break
                back += data
            if back != b"hello":
                fail("the client got %r back" % back)
        if not server2.done.wait(TIMEOUT_S) or server2.received != b"hello":
            fail("server 2 got %r" % server2.received)
        accepted = program.stdout.readline()
        ended = program.stdout.readline()
        if not re.match(r"Accepted connection from host 127\.0\.0\.1 and port \d+\.\n$", accepted):
            fail("first line %r" % accepted)
        if ended != "Error while communicating with the client.\n":
            fail("second line %r" % ended)
        program.terminate()
        if program.wait(TIMEOUT_S) != -15:
            fail("stopped by SIGTERM, it ended with %s" % program.returncode)
    finally:
        program.kill()
        program.wait()

    spies = sorted(env["state"].glob("spy_*.txt"))
    names = sorted(p.name for p in env["state"].iterdir())
    if len(spies) != 1 or names != sorted(["Gorvane.txt", spies[0].name]):
        fail("the state directory holds %s" % names)
    info = spies[0].stat()
    if (info.st_uid, stat.S_IMODE(info.st_mode)) != (UID, 0o600):
        fail("spy file owned by %d, mode %o" % (info.st_uid, stat.S_IMODE(info.st_mode)))
    if spies[0].read_text() != "68 65 6c 6c 6f " * 2:
        fail("spy file holds %r" % spies[0].read_text())
    print("unitenv: listened, relayed, wrote %s, ended by SIGTERM" % spies[0])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    unit = Path(sys.argv[1]).resolve()
    instance = sys.argv[3] if len(sys.argv) > 3 else "mirror"
    env = environment(unit, instance)
    in_own_namespaces()
    if len(sys.argv) > 2:
        env["program copy"] = Path(sys.argv[2]).read_bytes()
    build(env)
    check_nowhere_else_to_write(env)
    check_service(env)
    print("unitenv: %s passed" % unit.name)


if __name__ == "__main__":
    main()
