#!/usr/bin/env bash
# A database that stops answering must not stop the links. The real vantrel runs on a temporary home
# folder against a MariaDB server of its own (scripts/test-mariadb), with platform-sim as the
# platform and meter-sim as a gateway carrying four meters and a 4G meter, all on 127.0.0.1. The
# server is frozen (SIGSTOP) while the platform asks every meter for a reading (0811):
#   1. every reading is still answered to the platform while the server is frozen; after SIGCONT
#      the newest reading of every meter read during the freeze is in t_b_device;
#   2. frozen again, readings arrive, then SIGTERM: the service exits with status 0 within a few
#      seconds and logs how many readings it could not store.
# Exits 77 (skipped) when MariaDB's programs are not installed.
#
# With VANTREL_FROZEN_ODBC=1 the Linux service reaches the server through ODBC (sOdbcDriver).
# With VANTREL_FROZEN_UNDER_WINE=1 and tests/windows/vantrel-under-wine as VANTREL, the same run is
# Vantrel.exe's under wine64 (a throw-away prefix), reaching the server through ODBC: wine's odbc32
# hands its calls to the host's unixODBC, which finds MariaDB Connector/ODBC in a private
# odbcinst.ini (ODBCSYSINI/ODBCINSTINI) under the name the Windows build asks for. Step 2 is then a
# restart instead (SIGTERM ends a Windows program at once): the list and the readings are read back
# from the server, and the list is synchronised again onto the rows that are there.
#
# Usage: frozen-database.sh VANTREL PLATFORM_SIM METER_PEER SOAK_CONTROL [TEST_MARIADB_SCRIPT]
# Environment: VANTREL_FROZEN_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1
platform_sim=$2
meter_peer=$3
control=$4
test_mariadb=${5:-$(dirname "$0")/../../scripts/test-mariadb}

for program in mariadbd mariadb mariadb-install-db mariadb-admin; do
  command -v "$program" >/dev/null || { echo "frozen-database: SKIP: $program is not installed"; exit 77; }
done

under_wine=${VANTREL_FROZEN_UNDER_WINE:-0}
if ((under_wine)); then
  odbc_driver=$(dpkg -L odbc-mariadb 2>/dev/null | grep -m1 '/libmaodbc\.so$' || true)
  [[ -n $odbc_driver ]] || { echo "frozen-database: SKIP: MariaDB Connector/ODBC (odbc-mariadb) is not installed"; exit 77; }
  # start_wine_prefix: a throw-away WINEPREFIX (removed by cleanup below)
  source "$(dirname "${BASH_SOURCE[0]}")/../windows/wine-prefix.sh"
  start_wine_prefix "Vantrel.exe against a frozen MariaDB through ODBC"
fi
work=$(mktemp -d /tmp/vantrel-frozen-XXXXXX)
home=$work/home
dbdir=$work/mariadb
prepose=P7002
gateway_serial=FROZ0001
gateway_id=0A1B2D
gateway_meters=(000000000201 000000000202 000000000203 000000000204)  # on A1B1..A4B4
meter_4g=981234567891
all_meters=("${gateway_meters[@]}" "$meter_4g")
sim_pid='' svc_pid='' peer_pid='' db_pid=''
failed=0

say() { echo "frozen-database: $*"; }
# log_text, stop_process, wait_for_log
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  [[ -n $db_pid ]] && kill -CONT "$db_pid" 2>/dev/null || true  # never leave the server frozen
  stop_process "$peer_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  "$test_mariadb" stop "$dbdir" >/dev/null 2>&1 || true
  if ((status != 0 || failed != 0)); then
    print_tails SYS Business SQLConnPool -- vantrel.err peer.err sim.err
  fi
  if ((under_wine)); then cleanup_wine_prefix; fi
  if [[ ${VANTREL_FROZEN_KEEP:-0} == 1 ]]; then echo "frozen-database: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

die() { echo "frozen-database: FAIL: $*" >&2; failed=1; exit 1; }



sql() {  # sql STATEMENT: run on the test server (not while it is frozen), rows tab-separated
  mariadb --no-defaults --socket="$(cat "$dbdir/socket")" --user=root -N -B vantrel_test -e "$1"
}

if ((under_wine)); then
  # The driver under the name of the Windows build's connection text; no DSN of the machine's.
  mkdir -p "$work/odbc"
  printf '[MySQL ODBC 8.0 Unicode Driver]\nDriver=%s\n' "$odbc_driver" >"$work/odbc/odbcinst.ini"
  : >"$work/odbc/odbc.ini"
  export ODBCSYSINI=$work/odbc ODBCINSTINI=odbcinst.ini ODBCINI=$work/odbc/odbc.ini
fi

# ---- the database, the platform and the service
"$test_mariadb" start "$dbdir" >"$work/mariadb.out" 2>&1 || { cat "$work/mariadb.out" >&2; die "the test MariaDB did not start"; }
db_pid=$(cat "$dbdir/pid")
db_port=$(cat "$dbdir/port")

site_start_platform
meters=''
for i in "${!gateway_meters[@]}"; do
  meters+="{\"concentratorCode\":\"$gateway_id\",\"electricDeviceNum\":\"${gateway_meters[$i]}\",\"channelNum\":\"A$((i + 1))B$((i + 1))\",\"updateTime\":\"2024-01-0$((i + 1)) 00:00:00\",\"networkType\":2},"
done
meters+="{\"concentratorCode\":\"\",\"electricDeviceNum\":\"$meter_4g\",\"channelNum\":\"\",\"updateTime\":\"2024-01-05 00:00:00\",\"networkType\":1}"
site_post /meters "[$meters]" | grep -q '"ok":true' || die "platform-sim refused the meter list"

site_init_home "$prepose"
site_set_ini LIMIT iReadingStopWait 2
site_use_mariadb "$db_port" vantrel_test 1000
# Through ODBC on Linux too (unixODBC and MariaDB Connector/ODBC as Debian registers it).
if [[ ${VANTREL_FROZEN_ODBC:-0} == 1 ]]; then printf 'sOdbcDriver=MariaDB Unicode\r\n' >>"$home/config/Database.ini"; fi
site_start_service
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_wait_platform_link 30
device_rows() { sql "SELECT sn, linktype, gatewayid, wayid FROM t_b_device ORDER BY sn" | tr '\t\n' ', '; }
expected_rows="000000000201,2,$gateway_id,0 000000000202,2,$gateway_id,1 000000000203,2,$gateway_id,2 000000000204,2,$gateway_id,3 $meter_4g,1,4G_ELEC_DEVICE,0 "
rows=$(device_rows)
[[ $rows == "$expected_rows" ]] || die "t_b_device on the server holds '$rows', not '$expected_rows'"
say "device list stored on the server: ${#all_meters[@]} rows"

peer_args=(--gateway-port "$gateway_port" --device-port "$device_port" --gateway-serial "$gateway_serial"
           --gateway-id "$gateway_id" --meter-4g "$meter_4g" --max-seconds 300 --quiet)
for i in "${!gateway_meters[@]}"; do peer_args+=(--gateway-meter "${gateway_meters[$i]}:$i"); done
"$meter_peer" "${peer_args[@]}" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-$gateway_serial] ID[$gateway_id]" 30
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter_4g]" 30

# ---- readings asked by the platform
sent_file=$work/sent.tsv
run_id=$(date +%Y%m%d%H%M%S)
: >"$sent_file"
sequence=0
read_all() {  # read_all TAG: one 0811 for every meter
  local meter action reply
  for meter in "${all_meters[@]}"; do
    sequence=$((sequence + 1))
    # Longer than 19 characters: the service answers the platform only for such identifiers.
    action=FROZEN-DATABASE-$run_id-$1-$(printf %04d "$sequence")
    reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"0811\",\"road\":\"1100\",\"dataNum\":1}}") || reply=''
    [[ $reply == *'"sent":1'* ]] || die "command $action not delivered to the service: $reply"
    printf '%s\t0811\t%s\t1100\t200\t成功\n' "$action" "$meter" >>"$sent_file"
  done
}
wait_answered() {  # wait_answered SECONDS: until every command sent has its reply on the platform
  local i answered total
  for ((i = 0; i < $1 * 5; i++)); do
    site_post /state >"$work/state.json" || true
    read -r answered total < <("$control" verify "$work/state.json" "$sent_file" --count-only) || true
    [[ ${answered:-0} == "${total:-x}" ]] && return 0
    sleep 0.2
  done
  say "answered ${answered:-?} of ${total:-?}"
  return 1
}
stored_since() {  # stored_since EPOCH: how many meters have a reading stored at or after EPOCH
  sql "SELECT COUNT(*) FROM t_b_device WHERE collectJson IS NOT NULL AND UNIX_TIMESTAMP(collecttime) >= $1"
}

read_all warm
wait_answered 30 || die "the first readings were not answered"
for _ in $(seq 50); do [[ $(stored_since 0) == "${#all_meters[@]}" ]] && break; sleep 0.2; done
[[ $(stored_since 0) == "${#all_meters[@]}" ]] || die "the first readings were not stored"
sleep 1.1  # the readings of the freeze are a whole second younger

# ---- 1: frozen, the readings are answered; thawed, they are stored
frozen_at=$(date +%s)
kill -STOP "$db_pid"
say "database frozen"
read_all frozen1
read_all frozen1
wait_answered 30 || die "readings were not answered while the database was frozen"
say "every reading answered during the freeze"
# Frozen on: the writer's statement runs into its time-out, and the writer tries again later.
for _ in $(seq 100); do log_text SYS | grep -qF '[读数写入]写入失败' && break; sleep 0.1; done
log_text SYS | grep -qF '[读数写入]写入失败' || die "the reading writer did not report the frozen database"
kill -0 "$svc_pid" || die "vantrel ended during the freeze"
kill -CONT "$db_pid"
say "database thawed"
for _ in $(seq 150); do [[ $(stored_since "$frozen_at") == "${#all_meters[@]}" ]] && break; sleep 0.2; done
stored=$(stored_since "$frozen_at")
[[ $stored == "${#all_meters[@]}" ]] || die "after the thaw $stored of ${#all_meters[@]} meters have the reading of the freeze"
say "after the thaw every meter's newest reading is stored"
for _ in $(seq 50); do log_text SYS | grep -qF '[读数写入]写入恢复' && break; sleep 0.1; done
log_text SYS | grep -qF '[读数写入]写入恢复' || die "the reading writer did not report that writing works again"
# Read back from the server: the reading of the freeze of every meter, a JSON text naming the meter.
for meter in "${all_meters[@]}"; do
  json=$(sql "SELECT collectJson FROM t_b_device WHERE sn = '$meter' AND UNIX_TIMESTAMP(collecttime) >= $frozen_at")
  [[ $json == '{'*'}' ]] || die "meter $meter's stored reading is not its JSON: '${json:0:200}'"
done
say "every meter's reading read back from the server"

if ((under_wine)); then
  # ---- 2 under wine: a restart reads the list and its readings back through ODBC and synchronises
  # the list again onto the rows that are there (the update branch of the upsert).
  reloads=$(log_text Business | grep -cF "[HTTP]重载设备信息 - 成功" || true)
  stop_process "$svc_pid"
  svc_pid=''
  site_start_service same
  for _ in $(seq 600); do
    (($(log_text Business | grep -cF "[HTTP]重载设备信息 - 成功" || true) > reloads)) && break
    kill -0 "$svc_pid" 2>/dev/null || die "Vantrel.exe ended after its restart"
    sleep 0.1
  done
  (($(log_text Business | grep -cF "[HTTP]重载设备信息 - 成功" || true) > reloads)) || die "no device-list reload after the restart"
  rows=$(device_rows)
  [[ $rows == "$expected_rows" ]] || die "after the restart t_b_device holds '$rows', not '$expected_rows'"
  [[ $(stored_since "$frozen_at") == "${#all_meters[@]}" ]] ||
    die "after the restart only $(stored_since "$frozen_at") of ${#all_meters[@]} meters keep the reading of the freeze"
  if log_text SQLConnPool | grep -qF ' Err '; then
    say "the freeze as SQLConnPool.log has it: $(log_text SQLConnPool | grep -F ' Err ' | tail -n 1)"
  fi
  say "restarted: the list synchronised again onto its rows, every reading of the freeze kept"
  say "OK"
  exit 0
fi

# ---- 2: frozen, readings arrive, SIGTERM
kill -STOP "$db_pid"
read_all frozen2
wait_answered 30 || die "readings were not answered during the second freeze"
stop_start=$(date +%s%N)
kill -TERM "$svc_pid"
for _ in $(seq 150); do kill -0 "$svc_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$svc_pid" 2>/dev/null && die "vantrel still running 15 s after SIGTERM with the database frozen"
svc_status=0
wait "$svc_pid" || svc_status=$?
svc_pid=''
stop_ms=$((($(date +%s%N) - stop_start) / 1000000))
kill -CONT "$db_pid"
say "vantrel stopped in $stop_ms ms with status $svc_status"
((svc_status == 0)) || die "vantrel exited with status $svc_status"
((stop_ms <= 10000)) || die "stopping took $stop_ms ms"
line=$(log_text SYS | grep -F '[读数写入]停止 - ' | tail -n 1)
[[ -n $line ]] || die "no line of the reading writer at stop"
say "SYS.log: $line"
[[ $line =~ 未保存\[([0-9]+)\]条\ -\ 队列满 ]] && ((BASH_REMATCH[1] > 0)) ||
  die "the readings of the second freeze are not counted as unstored"
say "OK"
