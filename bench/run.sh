#!/usr/bin/env bash
# Installs what is missing, builds Gorvane (Release) and runs the benchmark.
# Usage: bench/run.sh [--quick] [--rows NAME,...] [--scenarios NAME,...] [--reps N] [--size MIB] [--variant LABEL=PATH]...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target Gorvane >/dev/null
exec python3 bench/bench.py --gorvane build/bench/Gorvane "$@"
