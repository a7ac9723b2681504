#!/usr/bin/env bash
# Runs the 32-bit Windows build of Cryvane under wine and the Linux build side by side on the same
# inputs, and requires identical output (the Linux library is checked against OpenSSL by the unit
# tests). A 32-bit program under wine without wine32 exits 0 and prints nothing, so this asserts on
# what was printed, never on the exit status alone.
# Usage: windows-dll-test.sh WIN32_BIN_DIR LINUX_PROBE LINUX_LIBRARY
set -euo pipefail
win_dir=$1
probe=$2
library=$3

for f in Cryvane.dll Halvex.dll cryvane_wintest.exe; do
  [[ -f $win_dir/$f ]] || { echo "FAIL: $win_dir/$f is missing" >&2; exit 1; }
done

prefix=$(mktemp -d /tmp/vantrel-wine-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
windows=$(cd "$win_dir" && WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all timeout 300 \
          wine cryvane_wintest.exe Cryvane.dll 2>/dev/null | tr -d '\r' || true)
linux=$("$probe" "$library")

if [[ $windows != *"ALL DONE"* || $windows != *"failures 0"* ]]; then
  echo "FAIL: the Windows DLL test did not finish cleanly; it printed:" >&2
  echo "${windows:-<nothing>}" >&2
  exit 1
fi
if [[ $windows != "$linux" ]]; then
  echo "FAIL: Windows and Linux results differ" >&2
  diff <(echo "$windows") <(echo "$linux") >&2 || true
  exit 1
fi
echo "Cryvane.dll under wine: $(grep -c . <<<"$windows") lines, identical to the Linux library"
