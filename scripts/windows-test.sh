#!/usr/bin/env bash
# Cross-builds the Windows console program and runs its tests under wine: the
# unit tests built for Windows, then the Linux end-to-end driver against
# Gorvane.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build test windows

# A private prefix with one persistent server started here, never inside a
# test: each .exe then starts at once, and no other prefix is touched.
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
unset DISPLAY
stopwine() {
    wineserver -k || true
    wineserver -w || true
    rm -rf "$WINEPREFIX"
}
trap stopwine EXIT
trap 'exit 1' INT TERM
# Their chatter (first-start notices, the server's dump of what the killed
# test programs left behind) is not test output.
wineserver -p >/dev/null 2>&1
wineboot --init >/dev/null 2>&1

cmake --preset windows
cmake --build --preset windows
ctest --preset windows

cmake --preset wine-e2e
cmake --build --preset wine-e2e
ctest --preset wine-e2e
