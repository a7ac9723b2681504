#!/usr/bin/env bash
# Runs the test programs of the 64-bit Windows build under wine64, in a wine prefix of their own
# that is thrown away afterwards (the machine's own ~/.wine is never touched), and checks that they
# and Vantrel.exe are 64-bit Windows programs carrying their runtime inside (no DLL beyond those of
# Windows). Vantrel.exe under wine's control manager: tests/windows/service-under-wine.sh.
# Where wine64 cannot run at all (not installed, or its prefix cannot be made), one plain line says
# so and the runs are skipped; the checks of the files still run.
#
# Usage: run-under-wine.sh BUILD_WINDOWS_DIR
set -euo pipefail
build=$1
programs=("$build"/tests/*_tests.exe)
service=$build/bin/Vantrel.exe
[[ -e ${programs[0]} ]] || { echo "FAIL: no test programs in $build/tests" >&2; exit 1; }

objdump=$(command -v x86_64-w64-mingw32-objdump || true)
[[ -n $objdump ]] || { echo "FAIL: x86_64-w64-mingw32-objdump is missing (scripts/bootstrap installs it)" >&2; exit 1; }
[[ -f $service ]] || { echo "FAIL: $service is missing" >&2; exit 1; }
for p in "${programs[@]}" "$service"; do
  "$objdump" -f "$p" | grep -q 'file format pei-x86-64' || { echo "FAIL: $p is not a 64-bit Windows program" >&2; exit 1; }
  # Windows' own DLLs only: the C++ runtime, winpthread and zlib are linked in.
  others=$("$objdump" -p "$p" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
           grep -vxE 'kernel32\.dll|msvcrt\.dll|advapi32\.dll|user32\.dll|ws2_32\.dll|mswsock\.dll|psapi\.dll|shell32\.dll|crypt32\.dll|secur32\.dll|odbc32\.dll|winhttp\.dll|iphlpapi\.dll|api-ms-win-.*' || true)
  [[ -z $others ]] || { echo "FAIL: $p needs DLLs that a Windows computer does not have: $others" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
start_wine_prefix "the Windows test programs were built and checked"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

filter='-*/MariaDB:*/MariaDBOdbc'
odbc_driver=$(dpkg -L odbc-mariadb 2>/dev/null | grep -m1 '/libmaodbc\.so$' || true)
db_dir=''
if [[ -n $odbc_driver ]] && command -v mariadbd >/dev/null; then
  db_dir=$prefix/mariadb
  trap '"$(dirname "$0")/../../scripts/test-mariadb" stop "$db_dir" >/dev/null 2>&1 || true; cleanup_wine_prefix' EXIT
  if "$(dirname "$0")/../../scripts/test-mariadb" start "$db_dir" >"$prefix/mariadb.out" 2>&1; then
    mkdir -p "$prefix/odbc"
    printf '[MySQL ODBC 8.0 Unicode Driver]\nDriver=%s\n[MariaDB Unicode]\nDriver=%s\n' "$odbc_driver" "$odbc_driver" \
      >"$prefix/odbc/odbcinst.ini"
    : >"$prefix/odbc/odbc.ini"
    export ODBCSYSINI=$prefix/odbc ODBCINSTINI=odbcinst.ini ODBCINI=$prefix/odbc/odbc.ini
    # The folder as the Windows programs see it (Z:\...).
    export VANTREL_TEST_MARIADB_DIR="Z:${db_dir//\//\\}"
    filter='*'
    echo "database tests under wine: MariaDB on 127.0.0.1:$(cat "$db_dir/port") through wine's ODBC"
  else
    fail "the test MariaDB did not start: $(cat "$prefix/mariadb.out")"
  fi
else
  echo "MariaDB or its ODBC driver (odbc-mariadb) is not installed: the database tests' MariaDB cases under wine, not run"
fi
for p in "${programs[@]}"; do
  name=$(basename "$p" .exe)
  log=$build/tests/$name.wine.log
  if timeout 600 "$wine" "$p" --gtest_filter="$filter" >"$log" 2>&1 && grep -q '^\[  PASSED  \]' "$log"; then
    echo "$name under wine: $(grep '^\[==========\]' "$log" | tail -n 1 | sed 's/^\[==========\] //')"
  else
    fail "$name under wine (its output follows)"
    cat "$log" >&2
  fi
done

exit $failed
