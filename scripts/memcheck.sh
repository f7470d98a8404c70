#!/usr/bin/env bash
# The unit tests under valgrind memcheck in one run, where a report fails it,
# then the end-to-end suite with the program under it. The harness ends the
# program with a kill, so valgrind's error exit never comes there: any
# memcheck log with a report fails the run instead. Arguments go to ctest
# (for instance -E REGEX).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build test valgrind
cmake --preset valgrind
cmake --build --preset valgrind

logs=build/valgrind/memcheck
rm -rf "$logs"
mkdir -p "$logs"
status=0
# One process for them all: valgrind's start-up, seconds a process, would
# otherwise cost more than the tests themselves.
valgrind -q --error-exitcode=99 --track-origins=yes build/valgrind/tests/unit/gorvane_unit_tests --gtest_brief=1 || status=$?
ctest --preset valgrind "$@" || status=$?

# With -q a log holds only memcheck's reports, each line marked ==PID==; a
# program started with its standard output closed may write its own lines
# into the log, and those are no report.
reports=$(grep -lE '^==[0-9]+==' -r "$logs" | sort || true)
if [ -n "$reports" ]; then
    for log in $reports; do
        echo "== $log"
        cat "$log"
    done
    echo "memcheck: $(echo "$reports" | wc -l) run(s) of the program reported errors" >&2
    status=1
fi
exit "$status"
