#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of the Linux build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build test recipes clients
cmake --preset default -DGORVANE_TESTS=ON
cmake --build --preset default
ctest --preset default
