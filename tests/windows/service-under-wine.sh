#!/usr/bin/env bash
# Vantrel.exe as a service of wine's control manager, in a throw-away wine prefix, from a folder
# with a space in its name: --init-home and --install (the registry holds its command line and
# description, the control manager its time to stop at shutdown), start (start pending, then
# running), a second copy started by hand ends at once (the named mutex) and the service runs on,
# stop (the control manager reports it stopped with exit code 0; SYS.log, UTF-16LE, has the whole
# stop), a start whose core cannot be built (Config.INI unreadable: a folder in its place) ends
# stopped with its own exit code, which the control manager reports, --uninstall (the service is
# gone).
# Where wine64 cannot run at all (not installed, or its prefix cannot be made), one plain line says
# so and the runs are skipped; the checks of the files still run.
#
# Usage: service-under-wine.sh BUILD_WINDOWS_DIR
set -euo pipefail
# The scripts' one way to choose ports (found before any change of folder).
free_ports=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/free-ports
build=$1
service=$build/bin/Vantrel.exe

source "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
start_wine_prefix "Vantrel.exe was built"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# --- Vantrel.exe as a service of wine's control manager ------------------------------------------
name=TAVOPlatVantrel  # the default name: the prefix is thrown away
home_unix="$prefix/drive_c/Vantrel Site"
home_win='C:\Vantrel Site'
mkdir -p "$home_unix"
cp "$service" "$home_unix/Vantrel.exe"
exe="$home_win\\Vantrel.exe"
service_control=$build/tests/service-control.exe
# The control manager through the helpers of wine-prefix.sh (sc's output is its verdict).
sc() { wine_sc "$@"; }
state_of() { service_state "$name"; }
wait_state() { wait_service_state "$name" "$1" "$2"; }  # wait_state STATE SECONDS
# "WIN32_EXIT_CODE SERVICE_EXIT_CODE" as the control manager reports them (sc query).
exit_codes() {
  sc query "$name" | awk '/WIN32_EXIT_CODE/ {w = $3} /SERVICE_EXIT_CODE/ {x = $3} END {print w, x}'
}
sys_log() { iconv -f UTF-16LE -t UTF-8 "$home_unix/log/SYS.log" 2>/dev/null || true; }
out=$(cd "$home_unix" && timeout 120 "$wine" "$exe" --init-home 2>&1) || fail "Vantrel.exe --init-home: $out"
# Ports of their own, free ones: the Linux end-to-end runs (or another run of this) may be listening.
read -r gateway_port device_port < <("$free_ports" 2) || { echo "FAIL: no free ports" >&2; exit 1; }
sed -i "s/^iSockPort_Gateway=.*/iSockPort_Gateway=$gateway_port/; s/^iSockPort_Device=.*/iSockPort_Device=$device_port/" \
  "$home_unix/Config.INI"
if ! out=$(cd "$home_unix" && timeout 120 "$wine" "$exe" --install 2>&1); then
  fail "Vantrel.exe --install: $out"
fi
echo "Vantrel.exe --install said:"
sed 's/^/  /' <<<"$out"
grep -q 'given up to 60 s to stop when the system shuts down' <<<"$out" ||
  fail "--install did not give the service its time to stop at shutdown: $out"
registry=$(timeout 60 "$wine" reg query "HKLM\\System\\CurrentControlSet\\Services\\$name" 2>/dev/null | tr -d '\r' || true)
grep -q 'ImagePath.*Vantrel\.exe.* --home' <<<"$registry" || fail "the registry has no command line for $name: $registry"
grep -q 'Description' <<<"$registry" || fail "the registry has no description for $name: $registry"
# Wine 8's control manager sometimes does not know a service registered a moment before, although
# the registry holds it: wine is restarted, and its control manager reads the registration back
# from the registry (which also shows that the registration is there to stay).
timeout 60 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
timeout 60 "$(dirname "$wine")/wineserver" -w >/dev/null 2>&1 || true
# What the control manager keeps of the registration: the pre-shutdown time-out it waits for the
# stop (wine keeps it; it keeps no failure-actions flag, which --install's output then says).
wine_to "$prefix/config.out" "$service_control" config "$name" || true
config=$(tr -d '\r' <"$prefix/config.out")
grep -qx 'preshutdown-timeout-ms 60000' <<<"$config" ||
  fail "the control manager does not keep the service's 60 s to stop at shutdown: $config"
for attempt in 1 2 3 4 5 6; do
  sc start "$name" >/dev/null
  wait_state RUNNING 10 && break
done
if [[ $(state_of) == RUNNING ]]; then
  echo "Vantrel.exe under wine's control manager: running"
  # Started in the system folder, the service works in its home folder (its crash reports go there).
  grep -qF "目录 - $home_win\\EurekaLog" <<<"$(sys_log)" || fail "the crash reports do not go below the home folder: $(sys_log | grep -F EurekaLog)"
  started=$SECONDS
  (cd "$home_unix" && timeout 60 "$wine" "$exe" >/dev/null 2>&1) || fail "a second copy did not end at once (the mutex)"
  [[ $(state_of) == RUNNING ]] || fail "the service stopped when a second copy was started"
  echo "a second Vantrel.exe ended by itself after $((SECONDS - started)) s (wine's start of it included); the service runs on"
  sc stop "$name" >/dev/null
  wait_state STOPPED 60 || fail "the control manager never reported $name stopped"
  grep -q 'ServiceDestroy' <<<"$(sys_log)" || fail "SYS.log has no ServiceDestroy after the stop"
  [[ $(exit_codes) == "0 0" ]] || fail "a stop asked for was not reported clean: $(sc query "$name")"
else
  fail "$name never reached RUNNING (state: $(state_of)); SYS.log: $(sys_log | tail -n 20)"
fi

# --- a start that cannot build the core -------------------------------------------------------------
# Config.INI unreadable (a folder in its place): the core cannot be built, and the service ends
# at once. The control manager must see a failure, the service's own exit code (1), not a clean
# stop, so that the restart actions --install sets apply (wine's control manager has none to run).
mv "$home_unix/Config.INI" "$home_unix/Config.INI.kept"
mkdir "$home_unix/Config.INI"
sc start "$name" >/dev/null
if wait_state STOPPED 60; then
  codes=$(exit_codes)
  if [[ $codes == "1066 1" ]]; then
    echo "a start that could not build the core: stopped with WIN32_EXIT_CODE 1066, SERVICE_EXIT_CODE 1"
  else
    fail "a start that failed was reported with exit codes '$codes', not ERROR_SERVICE_SPECIFIC_ERROR (1066) with 1: $(sc query "$name")"
  fi
  grep -q 'ServiceStart - False' <<<"$(sys_log)" || fail "SYS.log does not say the start failed: $(sys_log | tail -n 10)"
else
  fail "a service whose core cannot be built did not end (state: $(state_of))"
fi
rmdir "$home_unix/Config.INI"
mv "$home_unix/Config.INI.kept" "$home_unix/Config.INI"
(cd "$home_unix" && timeout 120 "$wine" "$exe" --uninstall >/dev/null 2>&1) ||
  fail "Vantrel.exe --uninstall"
sc query "$name" | grep -q STATE && fail "$name is still registered after --uninstall"
((failed)) || echo "Vantrel.exe under wine's control manager: installed, started, stopped, failed to start and removed"
exit $failed
