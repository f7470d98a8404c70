#!/usr/bin/env bash
# Installs the Debian packages that the named purposes need, only those missing.
# Usage: scripts/deps.sh build [test] [sanitize] [msan] [valgrind] [fuzz] [windows] [bench] [clients] ...
set -euo pipefail

packages_for() {
    case "$1" in
        build) echo "cmake make g++" ;;
        test) echo "libgtest-dev googletest" ;;
        sanitize) echo "" ;;
        msan) echo "clang libclang-rt-14-dev" ;;
        valgrind) echo "valgrind" ;;
        fuzz) echo "clang libclang-rt-14-dev" ;;
        # systemd-analyze, and man for the units' Documentation= it checks.
        package) echo "dpkg-dev file mandoc unzip python3 systemd man-db util-linux mount iproute2" ;;
        recipes) echo "python3 iproute2 util-linux ncat socat curl xxd" ;;
        # The -posix compiler only: the metapackage would point the plain names at the win32 one.
        windows) echo "g++-mingw-w64-x86-64-posix wine wine64" ;;
        # Real servers and their load clients, relayed with a shadow behind.
        clients) echo "python3 redis-server redis-tools postgresql postgresql-contrib nginx apache2-utils openssl" ;;
        bench) echo "python3 socat ncat strace redis-server redis-tools curl iproute2 vde2 haproxy iperf3" ;;
        *) echo "unknown purpose: $1" >&2; exit 2 ;;
    esac
}

wanted=()
for purpose in "$@"; do
    for p in $(packages_for "$purpose"); do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || wanted+=("$p")
    done
done
[ ${#wanted[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${wanted[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${wanted[@]}" </dev/null
