#!/usr/bin/env bash
# Builds the Debian package of the Linux build and checks it: its contents,
# then, installed with dpkg: the program, the settings as a conffile that
# survives a reinstall, the systemd units (disabled, clean for
# systemd-analyze verify, exposure at most 3.0), Gorvane in the environment
# each unit gives it, that it listens, and that removal and purge are clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build package

build=build/package
cmake --preset release -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --target package
deb=$(ls "$build"/gorvane_*.deb)
echo "== $deb"

fail() { echo "package-deb: $*" >&2; exit 1; }

units=/usr/lib/systemd/system
settings=/etc/gorvane/Gorvane.txt

# Exactly these files, nothing more.
expected=".$settings
./usr/bin/Gorvane
.$units/gorvane.service
.$units/gorvane@.service
./usr/share/doc/gorvane/Gorvane.txt
./usr/share/man/man1/Gorvane.1"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$actual" = "$expected" ] || fail "unexpected contents:"$'\n'"$actual"

[ "$(dpkg-deb -f "$deb" Package)" = gorvane ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on libc6"
version=$(dpkg-deb -f "$deb" Version)

unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -e "$deb" "$unpacked/DEBIAN"
file -b "$unpacked/usr/bin/Gorvane" | grep -q '^ELF.*executable' || fail "not an ELF executable"
[ -x "$unpacked/usr/bin/Gorvane" ] || fail "program not executable"
cmp -s "$unpacked/usr/share/doc/gorvane/Gorvane.txt" examples/Gorvane.txt || fail "example differs"
cmp -s "$unpacked$settings" examples/Gorvane.txt || fail "the settings are not the annotated example"
cmp -s "$unpacked/usr/share/man/man1/Gorvane.1" doc/Gorvane.1 || fail "manual page differs"
[ "$(cat "$unpacked/DEBIAN/conffiles")" = "$settings" ] || fail "conffiles: $(cat "$unpacked/DEBIAN/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$unpacked/DEBIAN/$script" ] || fail "no executable $script"
done
rm -rf "$unpacked"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    $sudo dpkg -P gorvane >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
install_deb() { $sudo env DEBIAN_FRONTEND=noninteractive dpkg -i --force-confdef --force-confold "$deb"; }

install_deb
[ "$(command -v Gorvane)" = /usr/bin/Gorvane ] || fail "Gorvane is not /usr/bin/Gorvane once installed"
[ "$(/usr/bin/Gorvane --version)" = "Gorvane $version" ] || fail "--version: $(/usr/bin/Gorvane --version)"
dpkg-query -W -f='${Conffiles}\n' gorvane | grep -q "^ $settings " || fail "$settings is no conffile"

# Installed, never enabled: a listener on all interfaces is the user's choice.
for unit in gorvane.service gorvane@.service; do
    state=$(systemctl is-enabled "$unit" 2>&1 || true)
    [ "$state" = disabled ] || fail "$unit is $state, not disabled"
done
links=$(find /etc/systemd/system -lname "*gorvane*" 2>/dev/null || true)
[ -z "$links" ] || fail "the units are enabled: $links"

# verify exits 0 even on a misspelt directive: anything it prints fails.
for unit in gorvane.service gorvane@.service; do
    said=$(systemd-analyze verify "$units/$unit" 2>&1) || fail "systemd-analyze verify $unit failed: $said"
    [ -z "$said" ] || fail "systemd-analyze verify $unit:"$'\n'"$said"
    exposure=$(systemd-analyze security --offline=yes "$units/$unit" 2>&1 |
        sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    [ -n "$exposure" ] || fail "no exposure level for $unit"
    echo "package-deb: $unit exposure $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "$unit exposure $exposure is above 3.0"
done

# Each unit's environment, rebuilt around the installed program.
python3 tests/service/unitenv.py "$units/gorvane.service"
python3 tests/service/unitenv.py "$units/gorvane@.service"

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

# The user's settings survive a reinstall and a removal; a purge takes them.
echo "# changed here" | $sudo tee -a "$settings" >/dev/null
install_deb
grep -q '^# changed here$' "$settings" || fail "a reinstall replaced the changed settings"
$sudo dpkg -r gorvane
[ ! -e /usr/bin/Gorvane ] || fail "/usr/bin/Gorvane left after removal"
[ ! -e "$units/gorvane.service" ] || fail "the units left after removal"
grep -q '^# changed here$' "$settings" || fail "removal took the changed settings"
$sudo dpkg -P gorvane
[ ! -e /etc/gorvane ] || fail "/etc/gorvane left after purge"
echo "package-deb: $deb passed (contents, conffile, units, unit environment, listens, removal, purge)"
