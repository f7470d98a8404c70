#!/usr/bin/env bash
# Builds the Debian package of the Linux build and checks it: its contents,
# then that it installs with dpkg, that the installed Gorvane starts and
# listens, and that the package removes cleanly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build package

build=build/package
# As shipped: unset locals hold zero, not the test builds' pattern.
cmake --preset default -B "$build" -DGORVANE_TESTS=OFF -DGORVANE_AUTO_VAR_INIT=zero >/dev/null
cmake --build "$build" --target package
deb=$(ls "$build"/gorvane_*.deb)
echo "== $deb"

fail() { echo "package-deb: $*" >&2; exit 1; }

# Exactly these files, nothing more.
expected="./usr/bin/Gorvane
./usr/share/doc/gorvane/Gorvane.txt
./usr/share/man/man1/Gorvane.1"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$actual" = "$expected" ] || fail "unexpected contents:"$'\n'"$actual"

[ "$(dpkg-deb -f "$deb" Package)" = gorvane ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on libc6"

unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
file -b "$unpacked/usr/bin/Gorvane" | grep -q '^ELF.*executable' || fail "not an ELF executable"
[ -x "$unpacked/usr/bin/Gorvane" ] || fail "program not executable"
cmp -s "$unpacked/usr/share/doc/gorvane/Gorvane.txt" examples/Gorvane.txt || fail "example differs"
cmp -s "$unpacked/usr/share/man/man1/Gorvane.1" doc/Gorvane.1 || fail "manual page differs"
rm -rf "$unpacked"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    $sudo dpkg -r gorvane >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

$sudo dpkg -i "$deb"
[ "$(command -v Gorvane)" = /usr/bin/Gorvane ] || fail "Gorvane is not /usr/bin/Gorvane once installed"

# The installed program, on a free loopback port, must accept a connection.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s\n' 0 1 0 0 0 "$port" 127.0.0.1 9 127.0.0.1 9 >"$work/Gorvane.txt"
(cd "$work" && exec /usr/bin/Gorvane >gorvane.log </dev/null) &
pid=$!
python3 - "$port" <<'EOF'
import socket, sys, time
deadline = time.monotonic() + 20
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("installed Gorvane does not listen")
        time.sleep(0.1)
EOF
for _ in $(seq 100); do
    grep -q '^Accepted connection from host 127.0.0.1 and port [0-9]*\.$' "$work/gorvane.log" && break
    sleep 0.1
done
grep -q '^Accepted connection from host 127.0.0.1' "$work/gorvane.log" || fail "no accept line: $(cat "$work/gorvane.log")"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""

$sudo dpkg -r gorvane
[ ! -e /usr/bin/Gorvane ] || fail "/usr/bin/Gorvane left after removal"
echo "package-deb: $deb passed (contents, install, listens, removal)"
