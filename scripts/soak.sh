#!/usr/bin/env bash
# The long soak: CLIENTS (first argument, default 20000) clients of every kind
# against one Gorvane, then its open descriptors and resident memory compared
# with those after the first 20 clients. CI runs a short one under ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build test
cmake --preset default -DGORVANE_TESTS=ON >/dev/null
cmake --build --preset default --target Gorvane gorvane_e2e >/dev/null
GORVANE_EXE=build/default/Gorvane GORVANE_SOAK_CLIENTS="${1:-20000}" \
    build/default/tests/e2e/gorvane_e2e --gtest_filter='Soak.*'
