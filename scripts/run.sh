#!/usr/bin/env bash
# Builds Gorvane (installing what is missing) and runs it in the current
# directory, where it reads "Gorvane.txt".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
cmake -S "$root" --preset default -DGORVANE_TESTS=OFF >/dev/null
cmake --build --preset default --target Gorvane >/dev/null
exec "$root/build/default/Gorvane"
