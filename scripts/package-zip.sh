#!/usr/bin/env bash
# Builds the zip of the Windows build (preset "windows", in build/zip) and
# checks its contents: the console program, the manual page and the example,
# and a program that needs no DLL beyond those every Windows has.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh build package

# As shipped: unset locals hold zero, not the test builds' pattern.
build=build/zip
cmake --preset windows -B "$build" -DGORVANE_TESTS=OFF -DGORVANE_AUTO_VAR_INIT=zero >/dev/null
cmake --build "$build" --target package
zip=$(ls "$build"/Gorvane-*.zip)
echo "== $zip"

fail() { echo "package-zip: $*" >&2; exit 1; }

top=$(basename "$zip" .zip)
expected="$top/bin/Gorvane.exe
$top/share/doc/gorvane/Gorvane.txt
$top/share/man/man1/Gorvane.1"
actual=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
[ "$actual" = "$expected" ] || fail "unexpected contents:"$'\n'"$actual"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
exe="$unpacked/$top/bin/Gorvane.exe"
file -b "$exe" | grep -q '^PE32+ executable (console) x86-64' || fail "not a 64-bit console program: $(file -b "$exe")"
cmp -s "$unpacked/$top/share/doc/gorvane/Gorvane.txt" examples/Gorvane.txt || fail "example differs"
cmp -s "$unpacked/$top/share/man/man1/Gorvane.1" doc/Gorvane.1 || fail "manual page differs"

# A DLL of the compiler's runtime would have to ship in the zip; none does.
dlls=$(objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $dlls; do
    case "$dll" in
        kernel32.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll) ;;
        *) fail "Gorvane.exe needs $dll, which the zip does not hold" ;;
    esac
done
echo "package-zip: $zip passed (contents, console program, system DLLs only: $(echo $dlls))"
