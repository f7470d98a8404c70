#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one on the seed
# corpus in tests/fuzz/corpus for FUZZ_SECONDS (default 60), side by side.
# Fails on any finding; the input that caused it is kept in build/fuzz/findings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

seconds=${FUZZ_SECONDS:-60}
findings=$root/build/fuzz/findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=()
for target in config fgets3; do
    mkdir -p "$work/$target"
    # New inputs go to the scratch directory; the seeds stay as committed.
    # Absolute paths: the configuration target works in a directory of its own.
    build/fuzz/tests/fuzz/fuzz_$target "$work/$target" "$root/tests/fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" >"$work/$target.log" 2>&1 &
    pids+=($!)
done

status=0
i=0
for target in config fgets3; do
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        echo "fuzz_$target: no finding in ${seconds}s, $runs executions"
    else
        echo "fuzz_$target: FINDING (input kept in $findings)"
        tail -n 60 "$work/$target.log"
        status=1
    fi
    i=$((i + 1))
done
exit $status
