#!/usr/bin/env bash
# Kestrin.exe's parts under wine's service control manager, in a throw-away wine prefix: checks that
# Kestrin.exe is a 64-bit Windows program needing Windows' own DLLs only, then runs
# kestrin_scm_test.exe against the real Vantrel.exe in a prepared home folder with a space in its
# name (the control-manager backend: register, start, running, stop, stopped, remove and its
# refusals; the presenter; the Win32 window, on a virtual X server when xvfb-run is there).
# Where wine64 cannot run at all (not installed, or its prefix cannot be made), one plain line says
# so and the run is skipped; the checks of the files still run.
#
# Usage: kestrin-under-wine.sh BUILD_WINDOWS_DIR
set -euo pipefail
# The scripts' one way to choose ports (found before any change of folder).
free_ports=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/free-ports
build=$1
service=$build/bin/Vantrel.exe
kestrin=$build/bin/Kestrin.exe
program=$build/tests/kestrin_scm_test.exe
for f in "$service" "$kestrin" "$program"; do
  [[ -f $f ]] || { echo "FAIL: $f is missing (scripts/build windows)" >&2; exit 1; }
done
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
[[ -n $objdump ]] || { echo "FAIL: x86_64-w64-mingw32-objdump is missing (scripts/bootstrap installs it)" >&2; exit 1; }
"$objdump" -f "$kestrin" | grep -q 'file format pei-x86-64' || { echo "FAIL: $kestrin is not a 64-bit Windows program" >&2; exit 1; }
others=$("$objdump" -p "$kestrin" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
         grep -vxE 'kernel32\.dll|msvcrt\.dll|advapi32\.dll|user32\.dll|gdi32\.dll|ws2_32\.dll|psapi\.dll|shell32\.dll|iphlpapi\.dll|api-ms-win-.*' || true)
[[ -z $others ]] || { echo "FAIL: $kestrin needs DLLs that a Windows computer does not have: $others" >&2; exit 1; }
headers=$("$objdump" -p "$kestrin")
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "FAIL: $kestrin is not a window program" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
start_wine_prefix "Kestrin.exe was built and checked"
started=$SECONDS

# Kestrin and the service side by side, as a site has them; a home folder the service starts in.
home_unix="$prefix/drive_c/Kestrin Site"
home_win='C:\Kestrin Site'
mkdir -p "$home_unix"
cp "$service" "$home_unix/Vantrel.exe"
cp "$kestrin" "$home_unix/Kestrin.exe"
out=$(cd "$home_unix" && timeout 120 "$wine" "$home_win\\Vantrel.exe" --init-home 2>&1) ||
  { echo "FAIL: Vantrel.exe --init-home: $out" >&2; exit 1; }
# Ports of their own, and the platform on a closed loopback port: other runs may be listening.
read -r gateway_port device_port < <("$free_ports" 2) || { echo "FAIL: no free ports" >&2; exit 1; }
sed -i "s/^iSockPort_Gateway=.*/iSockPort_Gateway=$gateway_port/; s/^iSockPort_Device=.*/iSockPort_Device=$device_port/;
        s#^Url=.*#Url=ws://127.0.0.1:1/ws#; s#^URL=.*#URL=http://127.0.0.1:1#" "$home_unix/Config.INI"

# Wine is ended before the test starts it again: a control manager still running from the commands
# above (or ending with them) may answer some calls and not know services registered meanwhile; a
# fresh one knows every service registered while it runs.
timeout 60 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
timeout 60 "$(dirname "$wine")/wineserver" -w >/dev/null 2>&1 || true

# Kestrin.exe itself, on a virtual display: it opens its window, finds the service missing and says
# so in log\MAG.log below its own folder (once, however often its timer asks).
if command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    cd "$1"
    timeout 60 "$2" "C:\\Kestrin Site\\Kestrin.exe" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 150); do [[ -s log/MAG.log ]] && break; sleep 0.2; done
    sleep 2
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
  ' _ "$home_unix" "$wine"
  mag=$(iconv -f UTF-16LE -t UTF-8 "$home_unix/log/MAG.log" 2>/dev/null | tr -d '\r' || true)
  if [[ $(grep -c 'TScmServiceControl.QueryServiceState Err - service TAVOPlatVantrel does not exist' <<<"$mag") != 1 ]]; then
    echo "FAIL: Kestrin.exe did not write the missing service once to log\\MAG.log: $mag" >&2
    exit 1
  fi
  echo "Kestrin.exe under wine: started, read the missing service every second and logged it once in log\\MAG.log"
  timeout 60 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  timeout 60 "$(dirname "$wine")/wineserver" -w >/dev/null 2>&1 || true
fi

log=$build/tests/kestrin_scm_test.wine.log
run=(timeout 600 "$wine" "$program")
if command -v xvfb-run >/dev/null; then run=(xvfb-run -a -s "-screen 0 800x600x24" "${run[@]}"); fi
if KESTRIN_TEST_HOME=$home_win "${run[@]}" >"$log" 2>&1 && grep -q '^\[  PASSED  \]' "$log"; then
  summary=$(grep '^\[==========\]' "$log" | tail -n 1 | sed 's/^\[==========\] //')
  skipped=$(grep -c '^\[  SKIPPED \]' "$log" || true)
  ((skipped > 0)) && summary+=" ($skipped skipped)"
  echo "kestrin_scm_test under wine: $summary in $((SECONDS - started)) s"
  if command -v xvfb-run >/dev/null && ((skipped > 0)); then
    echo "FAIL: a case was skipped although a virtual display was given (its output follows)" >&2
    cat "$log" >&2
    exit 1
  fi
else
  echo "FAIL: kestrin_scm_test under wine (its output follows)" >&2
  cat "$log" >&2
  exit 1
fi
