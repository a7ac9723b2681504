#!/usr/bin/env bash
# Vantrel.exe with a server database under wine64: tests/service/frozen-database.sh run on the
# Windows build (tests/windows/vantrel-under-wine) against a throw-away MariaDB, reached through
# wine's odbc32, the host's unixODBC and MariaDB Connector/ODBC registered in a private odbcinst.ini
# as "MySQL ODBC 8.0 Unicode Driver": the device list stored on the server, readings answered while
# the server is frozen (SIGSTOP) and stored once it goes on (SIGCONT), read back from the server, and
# a restart that reads them back and synchronises the list again. About 30 s.
# Where MariaDB's programs or its ODBC driver are missing, one line says so and the run is skipped.
#
# Usage: frozen-mariadb-under-wine.sh BUILD_WINDOWS_DIR LINUX_BUILD_DIR
#   LINUX_BUILD_DIR holds bin/platform-sim, bin/meter-sim and tests/soak-control (scripts/build normal).
set -euo pipefail
build=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
status=0
VANTREL_FROZEN_UNDER_WINE=1 VANTREL_EXE=$build/bin/Vantrel.exe \
  timeout -k 10 300 "$here/../service/frozen-database.sh" "$here/vantrel-under-wine" "$linux/bin/platform-sim" \
  "$linux/bin/meter-sim" "$linux/tests/soak-control" "$here/../../scripts/test-mariadb" || status=$?
if ((status == 77)); then
  echo "frozen MariaDB under wine: skipped (above)"
  exit 0
fi
exit $status
