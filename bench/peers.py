#!/usr/bin/env python3
"""The benchmark's peers, each a process of its own so that none shares an
interpreter lock with another: servers that count (and may hash) what they
receive, echo it or send a stream, the HTTP server, and the client of the
network scenario.

Usage: peers.py ROLE [options]; a server prints its port, then one line per
event: "accepted INDEX", "done TOTAL TIME INDEX" when a connection has had
its expected bytes, "eof TOTAL RECEIVES DIGEST INDEX" when it has ended.
"""
import argparse
import hashlib
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
WAIT = 60.0  # bound on every single wait for a peer or a helper
MIB = 1 << 20
BLOCK = bytes(range(256)) * 256  # 64 KiB of every byte value


class Failure(Exception):
    pass


def pattern(size):
    """The stream every sender sends: blocks of BLOCK, each led by its own
    number, so that a block lost, doubled or moved changes the digest."""
    block = bytearray(BLOCK)
    view = memoryview(block)
    number = 0
    while size > 0:
        block[:8] = number.to_bytes(8, "big")
        piece = view[:min(size, len(block))]
        yield piece
        size -= len(piece)
        number += 1


def pattern_digest(size):
    digest = hashlib.sha256()
    for piece in pattern(size):
        digest.update(piece)
    return digest.hexdigest()


# ---------------------------------------------------------------- servers

class Counter:
    """What one connection received, with the pace and pause asked for."""

    def __init__(self, opts, index):
        self.opts, self.index = opts, index
        self.total = 0
        self.receives = 0
        self.digest = hashlib.sha256() if opts.digest else None
        self.first = None

    def took(self, data):
        now = time.monotonic()
        if self.first is None:
            self.first = now
            if self.opts.pause and self.index == 0:
                time.sleep(self.opts.pause)  # busy: reads nothing meanwhile
                self.first = time.monotonic()
        self.total += len(data)
        if self.digest:
            self.digest.update(data)
        expected = self.opts.expected
        if expected and self.total >= expected and self.total - len(data) < expected:
            say("done", self.total, now, self.index)
        if self.opts.pace:
            ahead = self.first + self.total / self.opts.pace - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)


LOCK = threading.Lock()


def say(*words):
    with LOCK:
        print(*words, flush=True)


def serve(conn, opts, index):
    conn.settimeout(10 * WAIT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    say("accepted", index)
    if opts.role == "source" and index == 0:
        for piece in pattern(opts.send):
            conn.sendall(piece)
        conn.shutdown(socket.SHUT_WR)
    # Paced reads take small pieces, so that the pace holds within a second.
    buf = bytearray(64 * 1024 if opts.pace else MIB)
    view = memoryview(buf)
    counter = Counter(opts, index)
    try:
        while True:
            try:
                n = conn.recv_into(buf)
            except ConnectionResetError:
                if not opts.resets:
                    raise
                n = 0
            counter.receives += 1
            if n == 0:
                break
            if opts.role == "echo":
                conn.sendall(view[:n])
            counter.took(view[:n])
    finally:
        conn.close()
        say("eof", counter.total, counter.receives,
            counter.digest.hexdigest() if counter.digest else "-", index)


def server_main(opts):
    srv = socket.socket()
    srv.bind((opts.host, 0))
    srv.listen(max(opts.conns, 4))
    srv.settimeout(10 * WAIT)
    say(srv.getsockname()[1])
    threads = []
    for index in range(opts.conns):
        conn, _ = srv.accept()
        thread = threading.Thread(target=serve, args=(conn, opts, index))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()


def client_main(opts):
    """Connects, sends its stream and closes (upload), or reads the expected
    bytes and closes (download): a half-close would end some relays early."""
    conn = socket.create_connection((opts.host, opts.port), timeout=10 * WAIT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    say("start", time.monotonic())
    for piece in pattern(opts.send):
        conn.sendall(piece)
    counter = Counter(opts, 0)
    buf = bytearray(MIB)
    view = memoryview(buf)
    while counter.total < opts.expected:
        n = conn.recv_into(buf)
        counter.receives += 1
        if n == 0:
            break
        counter.took(view[:n])
    conn.close()
    say("eof", counter.total, counter.receives, counter.digest.hexdigest() if counter.digest else "-", 0)


def http_main(opts):
    """A small HTTP/1.1 server: GET sends the file at path, PUT takes a body
    and answers with its SHA-256. When a connection is over it says the
    SHA-256 and length of every byte that came in on it."""
    srv = socket.socket()
    srv.bind((opts.host, 0))
    srv.listen(4)
    say(srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=http_connection, args=(conn, opts.path), daemon=True).start()


def http_connection(conn, path):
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
        say("request", seen.hexdigest(), count)


# ---------------------------------------------------------------- the other side

class Helper:
    """One of the roles above, started as a process of its own (inside a
    network namespace when prefix says so). options are the role's flags."""

    def __init__(self, role, prefix=(), **options):
        argv = list(prefix) + [sys.executable, "-B", os.path.abspath(__file__), role]
        for name, value in options.items():
            if value is True:
                argv.append("--" + name)
            elif value not in (None, False):
                argv += ["--" + name, str(value)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True)
        self.buf = b""
        if role != "client":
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

    def until(self, word, limit=WAIT):
        """Skips lines up to the next one that starts with word."""
        deadline = time.monotonic() + limit
        while True:
            got = self.line(max(deadline - time.monotonic(), 0.001))
            if got[0] == word:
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("role", choices=("sink", "echo", "source", "client", "http"))
    parser.add_argument("--host", default=HOST, help="address to listen on, or the client's target")
    parser.add_argument("--port", type=int, help="the client's target port")
    parser.add_argument("--expected", type=int, default=0, help="bytes after which to say done")
    parser.add_argument("--send", type=int, default=0, help="bytes of the stream to send")
    parser.add_argument("--conns", type=int, default=1, help="connections to serve")
    parser.add_argument("--pace", type=float, default=0, help="bytes per second to read at most")
    parser.add_argument("--pause", type=float, default=0,
                        help="seconds the first connection reads nothing after its first bytes")
    parser.add_argument("--digest", action="store_true", help="the SHA-256 of what came in")
    parser.add_argument("--resets", action="store_true", help="a reset ends a connection as its end does")
    parser.add_argument("--path", help="the file the HTTP server sends")
    opts = parser.parse_args()
    {"client": client_main, "http": http_main}.get(opts.role, server_main)(opts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
