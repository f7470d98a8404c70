#!/usr/bin/env python3
"""Runs one recipe of the README exactly as written and checks what it left.

    recipes.py README.md GORVANE_DIR NAME   run the block marked <!-- recipe: NAME -->
    recipes.py README.md GORVANE_DIR NAME --interactive
                                            paste it into an interactive bash on a terminal
    recipes.py README.md GORVANE_DIR readme the README itself: example block, recipe list

Each recipe runs with bash -e in a fresh temporary directory, inside a network
namespace of its own, so the fixed ports it names are free and nothing else on
the machine is touched. Pasted into an interactive shell, it runs with job
control on a terminal of its own, where a background job that reads the
terminal stops; the shell's own job notices are left out of its output.
Either way it must leave nothing running; whatever it left is killed.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

RECIPE_TIMEOUT_S = 60
SETTLE_S = 5  # for what the recipe's last kill stopped to end
SKIP = 77


def blocks(readme, kind):
    """The fenced blocks that follow <!-- KIND: NAME --> marks, by name."""
    found = {}
    pattern = r"^<!-- %s: (\S+) -->\n+```[a-z]*\n(.*?)^```$" % kind
    for m in re.finditer(pattern, readme, re.S | re.M):
        found[m.group(1)] = m.group(2)
    return found


def wait_for(what, test, seconds=10):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def read(path):
    return path.read_bytes() if path.exists() else b""


def check_mirror(d, out):
    assert out.splitlines()[0] == "live v1", out
    request = b'"GET /index.html HTTP/1.1" 200'
    wait_for("the live service's log", lambda: request in read(d / "live.log"))
    wait_for("the test instance's log", lambda: request in read(d / "test.log"))
    log = read(d / "gorvane.log").decode()
    # The test instance closes after its answer: seen before the session's
    # end, that drops it, its copy whole all the same.
    assert re.match(r"Accepted connection from host 127\.0\.0\.1 and port \d+\.\n"
                    r"(Server 2 dropped\.\n)?"
                    r"Error while communicating with the client\.\n$", log), log


def check_hex(d, out):
    assert out.startswith("you said hello\n"), out
    spies = list(d.glob("spy_*.txt"))
    assert len(spies) == 1, spies
    expected = b"hello\nyou said hello\n"
    assert spies[0].read_bytes() == b"".join(b"%02x " % c for c in expected), spies[0].read_bytes()
    assert (spies[0].stat().st_mode & 0o777) == 0o600


def check_tap(d, out):
    stream = b"temp=21\ntemp=22\n"
    assert read(d / "collector.txt") == stream
    assert read(d / "tap.txt") == stream
    assert out == "temp=21\ntemp=22\n", out  # the client itself got nothing back


def check_single(d, out):
    assert out.startswith("hello from 8080\n"), out
    log = read(d / "gorvane.log").decode()
    # No connection to server 2 is tried, so there is no connect() failed.
    # The test instance closes after its answer: seen before the session's
    # end, that drops it, its copy whole all the same.
    assert re.match(r"Accepted connection from host 127\.0\.0\.1 and port \d+\.\n"
                    r"(Server 2 dropped\.\n)?"
                    r"Error while communicating with the client\.\n$", log), log


def check_replay(d, out):
    sent = read(d / "sent.bin")
    assert len(sent) == 100000 and len(set(sent)) == 256  # every byte value
    spies = list(d.glob("spy_*.txt"))
    assert len(spies) == 1, spies
    assert spies[0].stat().st_size == 3 * len(sent)
    assert read(d / "recorded.bin") == sent, "xxd -r -p did not give back the bytes sent"
    assert read(d / "received.bin") == sent
    assert out == "round trip exact\n", out


CHECKS = {name[len("check_"):]: f for name, f in globals().items() if name.startswith("check_")}


def check_readme(readme, source):
    examples = blocks(readme, "example")
    assert examples, "no example block in the README"
    for name, text in examples.items():
        assert text == (source / name).read_text(), "README block differs from " + name
    recipes = set(blocks(readme, "recipe"))
    assert recipes == set(CHECKS), "recipes %s, checks %s" % (sorted(recipes), sorted(CHECKS))
    marks = len(re.findall(r"^<!-- recipe: ", readme, re.M))
    assert marks == len(recipes), "a recipe mark is not followed by a fenced block"


def session_members(sid):
    """The processes of a session, as "pid command" texts."""
    members = []
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if entry.name.isdigit() and int(fields[3]) == sid and fields[0] != "Z":
            members.append("%s %s" % (entry.name, stat[stat.index("(") + 1:stat.rindex(")")]))
    return members


def left_running(sid):
    """What the recipe's session still runs once it had time to end; killed."""
    deadline = time.monotonic() + SETTLE_S
    while session_members(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = session_members(sid)
    for member in left:
        try:
            os.kill(int(member.split()[0]), signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


def run_script(d, env):
    """bash -e on the file, in a session of its own: its status and output."""
    with open(d / ".recipe.out", "wb") as out:
        proc = subprocess.Popen(["bash", "-e", "-o", "pipefail", ".recipe.sh"], cwd=d, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            rc = proc.wait(timeout=RECIPE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            rc = "timed out after %d s" % RECIPE_TIMEOUT_S
            proc.kill()
            proc.wait()
    return rc, proc.pid, (d / ".recipe.out").read_text(errors="replace")


JOB_NOTICE = re.compile(r"^\[\d+\][+-]? .*$|^exit$|^$")


def run_pasted(d, env, script):
    """The script pasted into an interactive bash on a terminal, then exit."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], dict(env, PS1="", PS2="", TERM="dumb"))
    # What was typed is not the recipe's output.
    attrs = termios.tcgetattr(terminal)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(terminal, termios.TCSANOW, attrs)
    os.write(terminal, (script + "exit\n").encode())
    output, rc = b"", "timed out after %d s" % RECIPE_TIMEOUT_S
    deadline = time.monotonic() + RECIPE_TIMEOUT_S
    while time.monotonic() < deadline:
        if select.select([terminal], [], [], 0.1)[0]:
            try:
                output += os.read(terminal, 65536)
            except OSError:  # the terminal's last user has gone
                pass
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            rc = os.waitstatus_to_exitcode(status)
            break
    if rc != 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    text = output.decode(errors="replace").replace("\r\n", "\n")
    print("--- on the terminal, job notices included:\n%s---" % text)
    kept = [line for line in text.split("\n") if not JOB_NOTICE.match(line)]
    return rc, pid, "".join(line + "\n" for line in kept)


def run_recipe(name, script, gorvane_dir, pasted):
    with tempfile.TemporaryDirectory(prefix="gorvane-recipe-%s-" % name) as tmp:
        d = Path(tmp)
        (d / ".recipe.sh").write_text(script)
        env = dict(os.environ, PATH=str(gorvane_dir) + os.pathsep + os.environ["PATH"])
        # Each runs in a session of its own, so everything it started can be found.
        rc, sid, output = run_pasted(d, env, script) if pasted else run_script(d, env)
        left = left_running(sid)
        print("--- recipe %s printed:\n%s---" % (name, output))
        if rc != 0:
            sys.exit("recipe %s failed: %s" % (name, rc))
        if left:
            sys.exit("recipe %s left running: %s" % (name, ", ".join(left)))
        CHECKS[name](d, output)
    print("recipe %s%s: passed" % (name, " pasted" if pasted else ""))


def in_own_namespace():
    """Re-runs this script in a new network namespace; returns when already in one."""
    if os.environ.get("GORVANE_RECIPE_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    try:
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    except FileNotFoundError:
        probe = None
    if probe is None or probe.returncode != 0:
        print("skipped: no network namespace can be made here (unshare -rn)")
        sys.exit(SKIP)
    env = dict(os.environ, GORVANE_RECIPE_NETNS="1")
    sys.exit(subprocess.run(["unshare", "-rn", sys.executable] + sys.argv, env=env).returncode)


def main():
    readme_path, gorvane_dir, name = Path(sys.argv[1]), Path(sys.argv[2]).resolve(), sys.argv[3]
    pasted = sys.argv[4:] == ["--interactive"]
    readme = readme_path.read_text()
    if name == "readme":
        check_readme(readme, readme_path.parent)
        print("readme: passed")
        return
    recipes = blocks(readme, "recipe")
    if name not in recipes:
        sys.exit("no recipe %s in %s" % (name, readme_path))
    in_own_namespace()
    run_recipe(name, recipes[name], gorvane_dir, pasted)


if __name__ == "__main__":
    main()
