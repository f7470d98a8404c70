#!/usr/bin/env bash
# Builds Gorvane (installing what is missing) and runs it in the directory it
# was called from, where it reads "Gorvane.txt"; arguments go to Gorvane.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
# The presets are found from the checkout only.
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target Gorvane >/dev/null)
exec "$root/build/release/Gorvane" "$@"
