#!/usr/bin/env bash
# The end-to-end run of the Windows build: Vantrel.exe installed as a service of wine's control
# manager in a throw-away wine prefix, its home folder named in Chinese with a space in it, between
# the Linux build's platform-sim and meter-sim on 127.0.0.1 (free ports), the platform link over TLS
# (wss:// on SChannel, https:// on WinHTTP; the test authority named in [TLS] CAFile). It checks
# what the Linux end-to-end run checks, from the same definitions (tests/service/e2e-site.sh): the
# device list in t_b_device; a gateway meter's 211C and 0311 and the 4G meter's 211C with the exact
# bytes on the wire and the exact JSON back; the scheduled readings stored in SQLite and submitted
# to the platform.
# And what only Windows has: the control manager starts it, pauses it and lets it continue (wine's sc
# cannot: tests/windows/ServiceControlTool.cpp sends them), a second Vantrel.exe ends at once (the
# named mutex) while the service runs on, the logs in log\ are UTF-16LE, and a stop through the
# control manager is clean (STOPPED, every reading stored, ServiceDestroy in SYS.log).
# The first submission comes 3 minutes after the start: the run takes about 4 minutes, most of it
# waiting (scripts/test runs it in the background while the next builds compile).
# Where wine64 cannot run at all, one plain line says so and the run is skipped.
#
# Usage: site-under-wine.sh BUILD_WINDOWS_DIR LINUX_BUILD_DIR
#   LINUX_BUILD_DIR holds bin/platform-sim, bin/meter-sim and tests/soak-control (scripts/build normal).
# Environment: VANTREL_E2E_KEEP=1 keeps the work folder (logs, outputs, platform state).
set -euo pipefail
build=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
service=$build/bin/Vantrel.exe
service_control=$build/tests/service-control.exe
platform_sim=$linux/bin/platform-sim
meter_sim=$linux/bin/meter-sim
control=$linux/tests/soak-control
for f in "$service" "$service_control" "$platform_sim" "$meter_sim" "$control"; do
  [[ -f $f ]] || { echo "site under wine: FAIL: $f is missing" >&2; exit 1; }
done

say() { echo "site under wine: $*"; }
die() { echo "site under wine: FAIL: $*" >&2; exit 1; }
source "$here/../service/service-test-lib.sh"
source "$here/../service/e2e-site.sh"
wire_seconds=20  # wine's sockets and timers are slower than Linux's own
source "$here/wine-prefix.sh"

sim_pid='' home='' work=''
cleanup() {
  local status=$?
  stop_process "$field_pid"
  if ((status != 0)); then
    print_tails SYS Business WS GATAWAY DEVICE SQLConnPool -- field.out field.err sim.err
  fi
  if [[ ${VANTREL_E2E_KEEP:-0} == 1 && -d $home ]]; then cp -r "$home" "$work/home"; fi
  # wine's end takes the service with it (a failed run); a passed one has stopped it already.
  cleanup_wine_prefix
  stop_process "$sim_pid"
  if [[ ${VANTREL_E2E_KEEP:-0} == 1 ]]; then echo "site under wine: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
start_wine_prefix "the end-to-end run of Vantrel.exe under wine's control manager"
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-wine-site.XXXXXX")
trap cleanup EXIT
wineserver=$(dirname "$wine")/wineserver

# ---- wine's control manager, through sc (its status is judged by its output)
name=TAVOPlatVantrel  # the default name: the prefix is thrown away
# The control manager through the helpers of wine-prefix.sh (sc's output is its verdict).
sc() { wine_sc "$@"; }
state_of() { service_state "$name"; }
wait_state() { wait_service_state "$name" "$1" "$2"; }  # wait_state STATE SECONDS
# One query of wine's sc can come back without a state while the service runs on (seen now and then
# under load): the service counts as ended only when three queries a second apart say so.
service_alive() {
  local try
  for try in 1 2 3; do
    [[ $(state_of) == @(RUNNING|PAUSED|START_PENDING|PAUSE_PENDING|CONTINUE_PENDING) ]] && return 0
    echo "site under wine: sc query $try gave: $(tr '\n' ' ' <"$prefix/sc.out")" >&2
    sleep 1
  done
  return 1
}
wait_log() {  # wait_log NAME TEXT SECONDS: until TEXT is in log\NAME.log
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    log_text "$1" | grep -qF -- "$2" && return 0
    sleep 0.2
  done
  die "no '$2' in $1.log within $3 s (the service is $(state_of))"
}
# One query on the service's database (SQLite, WAL) while the service may be writing it: on a copy,
# so that nothing of the Linux side takes a lock or checkpoints under the service. Empty while the
# copy is caught mid-write; the checks poll.
sql() {
  local db=$home/config/vantrel.db snap=$work/snapshot
  rm -rf "$snap" && mkdir -p "$snap"
  [[ -f $db ]] || return 0
  cp "$db-wal" "$snap/vantrel.db-wal" 2>/dev/null || true
  cp "$db" "$snap/vantrel.db" 2>/dev/null || return 0
  sqlite3 -separator $'\t' "$snap/vantrel.db" "$1" 2>/dev/null || true
}

# ---- the platform over TLS (wss:// and https://, throw-away certificates) and its device list
"$here/../../scripts/test-ca" "$work/ca" >/dev/null
site_start_platform --cert "$work/ca/server.pem" --key "$work/ca/server.key"
site_device_list
say "platform-sim on $sim_port (control $control_port)"

# ---- the home folder: Chinese characters and a space (the paths are UTF-16 all the way)
home_name='前置服务 Site'
home=$prefix/drive_c/$home_name
home_win="C:\\$home_name"
exe="$home_win\\Vantrel.exe"
mkdir -p "$home"
cp "$service" "$home/Vantrel.exe"
# The home folder is the executable's folder: neither --init-home nor --install names it.
out=$(cd "$home" && timeout 120 "$wine" "$exe" --init-home 2>&1) || die "Vantrel.exe --init-home: $out"
[[ -f $home/Config.INI && -f $home/config/Database.ini ]] || die "--init-home made no Config.INI in $home_win: $out"
site_set_ini WS Url "wss://127.0.0.1:$sim_port/ws"
site_set_ini PLAT URL "https://127.0.0.1:$sim_port"
site_set_ini PLAT SN "$prepose"
# The test authority is trusted through [TLS] CAFile, not Windows' store.
mkdir -p "$prefix/drive_c/tls"
cp "$work/ca/ca.pem" "$prefix/drive_c/tls/ca.pem"
site_set_ini TLS CAFile 'C:\tls\ca.pem'
site_set_ini PORT iTimeout 2000
site_set_ini LIMIT iReadingStopWait 5
read -r gateway_port device_port < <(free_ports 2) || die "no free ports"
site_set_ini PORT iSockPort_Gateway "$gateway_port"
site_set_ini PORT iSockPort_Device "$device_port"

out=$(cd "$home" && timeout 120 "$wine" "$exe" --install 2>&1) || die "Vantrel.exe --install: $out"
# Wine 8's control manager sometimes does not know a service registered a moment before, although
# the registry holds it: wine is restarted, and its control manager reads it back from the registry.
timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
timeout 60 "$wineserver" -w >/dev/null 2>&1 || true
# Wine shuts its control manager down, and the services with it, a moment after its last ordinary
# program has ended: a persistent wineserver keeps it up while the run polls from Linux, as a
# Windows computer keeps its services running with nobody logged on.
"$wineserver" -p || die "wineserver -p did not start"
started=$SECONDS
for attempt in 1 2 3 4 5 6; do
  sc start "$name" >/dev/null
  wait_state RUNNING 10 && break
done
[[ $(state_of) == RUNNING ]] || die "$name never reached RUNNING (state: $(state_of))"
say "Vantrel.exe running under wine's control manager in $home_win, ports $gateway_port and $device_port"
wait_log SYS "TCP端口[$gateway_port]-开启成功" 60
wait_log SYS "TCP端口[$device_port]-开启成功" 60

# ---- the device list, the field, the commands
wait_log Business "[HTTP]重载设备信息 - 成功" 90
for ((i = 0; i < 50; i++)); do
  rows=$(sql "SELECT COUNT(*) FROM t_b_device")
  [[ $rows == "$total_records" ]] && break
  sleep 0.2
done
[[ $rows == "$total_records" ]] || die "t_b_device holds ${rows:-no} meters after the synchronisation, not $total_records"
say "device list: $rows meters in t_b_device"
site_wait_platform_link 60
site_start_field "$gateway_port" "$device_port"
for text in "${field_registered_texts[@]}"; do wait_log Business "$text" 60; done
say "gateway and 4G meter registered"
check_gateway_relay
check_gateway_clock
check_4g_relay
wait_stored_readings 90

# ---- pause and continue through the control manager
"$wine" "$service_control" pause "$name" 60 >"$work/pause.out" 2>&1 || die "pause: $(tr -d '\r' <"$work/pause.out")"
[[ $(state_of) == PAUSED ]] || die "the control manager does not report $name paused: $(state_of)"
wait_log SYS ServicePause 30
"$wine" "$service_control" continue "$name" 60 >"$work/continue.out" 2>&1 || die "continue: $(tr -d '\r' <"$work/continue.out")"
[[ $(state_of) == RUNNING ]] || die "the control manager does not report $name running after continue: $(state_of)"
wait_log SYS ServiceContinue 30
run_id=$run_id-AFTER-PAUSE check_4g_relay
say "paused and continued through the control manager; commands answered after it"

# ---- a second copy ends at once (the named mutex); the service runs on
second=$SECONDS
(cd "$home" && timeout 60 "$wine" "$exe" >"$work/second.out" 2>&1) || die "a second Vantrel.exe did not end by itself (the mutex): $(cat "$work/second.out")"
[[ $(state_of) == RUNNING ]] || die "the service stopped when a second copy was started"
say "a second Vantrel.exe ended by itself after $((SECONDS - second)) s (wine's start of it included); the service runs on"

# ---- the submission (3 minutes after the start)
wait_submission $((420 - (SECONDS - started)))

# ---- the stop through the control manager
stop_process "$field_pid"
field_pid=''
sc stop "$name" >/dev/null
wait_state STOPPED 60 || die "the control manager never reported $name stopped (state: $(state_of))"
wait_log SYS ServiceDestroy 30
if log_text SYS | grep -qF -e "[读数写入]停止" -e "[读数写入]已停止"; then
  die "readings were left unstored at the stop: $(log_text SYS | grep -F '[读数写入]' | tail -n 2)"
fi
[[ $(stored_readings | wc -l) == 2 ]] || die "the stored readings are not in the database after the stop: $(stored_readings | tr '\n' ' ')"
say "stopped through the control manager: STOPPED, readings in the database: $(stored_readings | tr '\t\n' '= ')"

# ---- the logs in log\: UTF-16LE with their byte-order mark, the Chinese texts read back
for log in SYS Business WS GATAWAY DEVICE; do
  [[ -f $home/log/$log.log ]] || die "no log\\$log.log in $home_win"
  [[ $(head -c 2 "$home/log/$log.log" | od -An -tx1 | tr -d ' \n') == fffe ]] || die "log\\$log.log does not start with the UTF-16LE byte-order mark"
  iconv -f UTF-16LE -t UTF-8 "$home/log/$log.log" >/dev/null 2>&1 || die "log\\$log.log is not UTF-16LE"
done
log_text SYS | grep -qF "TCP端口[$gateway_port]-开启成功" || die "SYS.log does not read back as UTF-16LE text"
say "logs in $home_win\\log are UTF-16LE"

(cd "$home" && timeout 120 "$wine" "$exe" --uninstall >/dev/null 2>&1) || die "Vantrel.exe --uninstall"
sc query "$name" | grep -q STATE && die "$name is still registered after --uninstall"
say "OK"
