#!/usr/bin/env bash
# Runs a Windows test program under wine, for CTest. Rarely and silently
# (about once in some thousands of starts on a loaded machine) wine starts
# nothing: no line, a failure status, in a hundredth of a second. Such a
# start is tried once more. A test program that ran always printed
# something, so no failure of its own is ever tried again.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for try in 1 2; do
    wine "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then break; fi
    echo "wine started nothing (status $status); starting it again" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
