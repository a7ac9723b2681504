#!/usr/bin/env bash
# Checks the 32-bit Windows build of Cryvane and Halvex.
#
# 1. Everywhere: reads the export and import tables of the built DLLs. Both must be 32-bit x86
#    images; Cryvane must export EnCode3DES, DeCode3DES, EnCode3DES_Rfid and DeCode3DES_Rfid under
#    their plain names, import pDes08E_T and pDes08D_T from Halvex.dll and nothing beyond KERNEL32,
#    msvcrt and Halvex; Halvex must export its two functions under their plain names.
# 2. Where this machine can start a 32-bit x86 program (the wine loader is the probe): runs the DLL
#    under wine beside the Linux build on the same inputs and requires identical output (the Linux
#    library is checked against OpenSSL by the unit tests). Where it cannot, says so in one line
#    and skips only this run. A 32-bit program under wine without wine32 exits 0 and prints nothing,
#    so the run is judged by what it printed, never by its exit status alone.
#
# Usage: windows-dll-test.sh WIN32_BIN_DIR LINUX_PROBE LINUX_LIBRARY
set -euo pipefail
win_dir=$1
probe=$2
library=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

for f in Cryvane.dll Halvex.dll cryvane_wintest.exe; do
  [[ -f $win_dir/$f ]] || fail "$win_dir/$f is missing"
done

# --- 1. The tables, read with the mingw objdump -------------------------------------------------
objdump=$(command -v i686-w64-mingw32-objdump || true)
[[ -n $objdump ]] || fail "i686-w64-mingw32-objdump is missing (scripts/bootstrap installs it with the mingw tools)"

exports_of() {  # the names of the export table, one per line
  "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}
import_dlls_of() {  # the DLLs named in the import tables, one per line, lower case
  "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u
}
imports_from() {  # imports_from DLL NAME: the functions DLL imports from NAME, one per line
  "$objdump" -p "$1" | awk -v dll="$(tr 'A-Z' 'a-z' <<<"$2")" '
    /DLL Name:/ { cur = tolower($3); next }
    /^[[:space:]]*$/ { cur = "" }
    cur == dll && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }' | sort
}

for dll in Cryvane.dll Halvex.dll; do
  format=$("$objdump" -f "$win_dir/$dll" 2>&1 | sed -n 's/.*file format //p' || true)
  [[ $format == pei-i386 ]] || fail "$dll is not a 32-bit x86 Windows image (file format '$format')"
done

want_cryvane=$(printf '%s\n' DeCode3DES DeCode3DES_Rfid EnCode3DES EnCode3DES_Rfid)
got=$(exports_of "$win_dir/Cryvane.dll")
[[ $got == "$want_cryvane" ]] || fail "Cryvane.dll exports [$(echo $got)], expected [$(echo $want_cryvane)]"

want_halvex=$(printf '%s\n' pDes08D_T pDes08E_T)
got=$(exports_of "$win_dir/Halvex.dll")
[[ $got == "$want_halvex" ]] || fail "Halvex.dll exports [$(echo $got)], expected [$(echo $want_halvex)]"

got=$(import_dlls_of "$win_dir/Cryvane.dll")
[[ $got == *halvex.dll* ]] || fail "Cryvane.dll does not import Halvex.dll (imports: $(echo $got))"
for d in $got; do
  [[ $d == kernel32.dll || $d == msvcrt.dll || $d == halvex.dll ]] ||
    fail "Cryvane.dll imports $d; it must need only KERNEL32, msvcrt and Halvex"
done
got=$(imports_from "$win_dir/Cryvane.dll" Halvex.dll)
[[ $got == "$want_halvex" ]] || fail "Cryvane.dll imports [$(echo $got)] from Halvex.dll, expected [$(echo $want_halvex)]"
echo "Cryvane.dll and Halvex.dll: 32-bit x86 images; exports and imports as expected"

# --- 2. The run under wine, where 32-bit programs can start ---------------------------------------
loader=/usr/lib/wine/wine
[[ -f $loader ]] || fail "the 32-bit wine loader $loader is missing (scripts/bootstrap installs wine32:i386)"
probe_out=$("$loader" --version 2>&1) && probe_rc=0 || probe_rc=$?
if ((probe_rc != 0)); then
  if ((probe_rc == 126)) && [[ $probe_out == *"Exec format error"* ]]; then
    echo "32-bit programs cannot run on this machine: the Windows DLL was built and inspected but not run"
    exit 0
  fi
  fail "the wine loader could not start (exit status $probe_rc): $probe_out"
fi

prefix=$(mktemp -d /tmp/vantrel-wine-XXXXXX)

wine_log=$prefix.log
trap 'rm -rf "$prefix" "$wine_log"' EXIT
windows=$(cd "$win_dir" && WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all timeout 300 \
          wine cryvane_wintest.exe Cryvane.dll 2>"$wine_log" | tr -d '\r') && wine_rc=0 || wine_rc=$?
linux=$("$probe" "$library")

if [[ $windows != *"ALL DONE"* || $windows != *"failures 0"* ]]; then
  echo "FAIL: the Windows DLL test did not finish cleanly (exit status $wine_rc); it printed:" >&2
  echo "${windows:-<nothing>}" >&2
  echo "wine said:" >&2
  if [[ -s $wine_log ]]; then cat "$wine_log" >&2; else echo "<nothing>" >&2; fi
  exit 1
fi
if [[ $windows != "$linux" ]]; then
  echo "FAIL: Windows and Linux results differ" >&2
  diff <(echo "$windows") <(echo "$linux") >&2 || true
  exit 1
fi
echo "Cryvane.dll under wine: $(grep -c . <<<"$windows") lines, identical to the Linux library"
