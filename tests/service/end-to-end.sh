#!/usr/bin/env bash
# End-to-end tests of the whole site on 127.0.0.1, with real processes: platform-sim as the
# platform, the service on a temporary home folder, meter-sim as the field (a gateway carrying
# meters on its ways, and a meter with its own 4G link), on SQLite or on a MariaDB of its own.
#
#   commands  the device list from three pages into t_b_device and the registry; one command to a
#             meter behind the gateway and one to the 4G meter, with the exact bytes on the wire and
#             the exact JSON back on the WebSocket; a silent meter answered "转发失败[设备无回应]"; a
#             down-link failure answered "网关回应 - 下行通讯失败"; the platform link cut mid-traffic
#             and made again, with every reply delivered once after it.
#   readings  the scheduled reading of every meter stored in t_b_device; the service stopped and
#             started again mid-traffic with no stored reading lost and the identifiers' time carried
#             over; the readings submitted to "/v1/doMeterReadingRecord" (the first submission comes
#             3 minutes after the start, so this one takes about 4 minutes).
# The site, the commands' exact bytes and JSON and the checks of the readings are in e2e-site.sh,
# shared with the run of the Windows build under wine's control manager.
#
# Usage: end-to-end.sh SCENARIO sqlite|mariadb VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL TEST_MARIADB
# Environment: VANTREL_E2E_KEEP=1 keeps the work folder (logs, outputs, platform state).
set -euo pipefail
scenario=$1 db=$2 vantrel=$3 platform_sim=$4 meter_sim=$5 control=$6 test_mariadb=$7
case $scenario-$db in commands-sqlite | commands-mariadb | readings-sqlite | readings-mariadb) ;;
  *) echo "usage: end-to-end.sh commands|readings sqlite|mariadb VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL TEST_MARIADB" >&2; exit 2 ;;
esac
if [[ $db == mariadb ]]; then
  for program in mariadbd mariadb mariadb-install-db mariadb-admin; do
    command -v "$program" >/dev/null || { echo "end-to-end: SKIP: $program is not installed"; exit 77; }
  done
fi

work=$(mktemp -d "/tmp/vantrel-e2e-$scenario-$db-XXXXXX")
home=$work/home
dbdir=$work/mariadb
sim_pid='' svc_pid=''
failed=0

say() { echo "end-to-end $scenario ($db): $*"; }
die() { echo "end-to-end $scenario ($db): FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/e2e-site.sh"
service_alive() { kill -0 "$svc_pid" 2>/dev/null; }

cleanup() {
  local status=$?
  stop_process "$field_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  [[ $db == mariadb ]] && "$test_mariadb" stop "$dbdir" >/dev/null 2>&1 || true
  if ((status != 0 || failed != 0)); then
    print_tails SYS Business WS GATAWAY DEVICE SQLConnPool -- field.out field.err vantrel.err sim.err
  fi
  if [[ ${VANTREL_E2E_KEEP:-0} == 1 ]]; then echo "end-to-end: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

sql() {  # sql STATEMENT: one query on the service's database, rows tab-separated
  if [[ $db == mariadb ]]; then
    mariadb --no-defaults --socket="$(cat "$dbdir/socket")" --user=root -N -B vantrel_test -e "$1"
  else
    sqlite3 -separator $'\t' "$home/config/vantrel.db" "$1"
  fi
}

# ---- the database, the platform and its device list
if [[ $db == mariadb ]]; then
  "$test_mariadb" start "$dbdir" >"$work/mariadb.out" 2>&1 || { cat "$work/mariadb.out" >&2; die "the test MariaDB did not start"; }
fi
site_start_platform
site_device_list

# ---- the service
site_init_home "$prepose"
site_set_ini PORT iTimeout 2000  # a silent meter is given up after its sends, 2 s apart
site_set_ini LIMIT iReadingStopWait 5
[[ $db == mariadb ]] && site_use_mariadb "$(cat "$dbdir/port")"
site_start_service
say "platform-sim on $sim_port (control $control_port), vantrel on $gateway_port and $device_port"
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
rows=$(sql "SELECT COUNT(*) FROM t_b_device")
[[ $rows == "$total_records" ]] || die "t_b_device holds $rows meters after the synchronisation, not $total_records"
log_text Business | grep -qF "[HTTP]获取设备信息 - 成功 Page[3]" || die "the third page was not fetched"
say "device list: three pages, $rows meters in t_b_device"
site_wait_platform_link 30

site_start_field "$gateway_port" "$device_port"
for text in "${field_registered_texts[@]}"; do wait_for_log Business "$text" 30; done
say "gateway and 4G meter registered"

# ---- commands
commands_scenario() {
  local a
  check_gateway_relay
  check_gateway_clock
  check_4g_relay
  # A silent meter: sent, sent again after the gate time, then given up.
  a=E2E-SILENT-METER-$run_id
  send "$a" "$meter_silent" 0311
  expect_reply "$a" 30 "{\"action\":\"$a\",\"code\":401,\"msg\":\"转发失败[设备无回应]\",\"preposeCode\":\"$prepose\"}"
  # A down-link failure reported by the gateway.
  a=E2E-DOWNLINK-FAIL-$run_id
  send "$a" "$meter_downlink" 0311
  expect_reply "$a" 20 "{\"action\":\"$a\",\"code\":401,\"msg\":\"网关回应 - 下行通讯失败\",\"preposeCode\":\"$prepose\"}"

  # The platform link cut while commands are under way: the replies produced while it is down wait
  # in the send queue and reach the platform once the watchdog has connected again (30 s).
  local sent=$work/sent.tsv n meter road
  : >"$sent"
  site_post /reset >/dev/null || die "platform-sim could not forget the replies so far"
  for ((n = 1; n <= 40; n++)); do
    if ((n % 2)); then meter=$meter_gw; else meter=$meter_4g; fi
    road=1100
    a=E2E-CUT-$run_id-$(printf %03d "$n")
    send "$a" "$meter" 0811 ",\"road\":\"$road\",\"dataNum\":1"
    printf '%s\t0811\t%s\t%s\t200\t成功\n' "$a" "$meter" "$road" >>"$sent"
    if ((n == 10)); then
      site_post /cut >/dev/null || die "platform-sim could not cut the link"
      say "platform link cut after 10 commands"
      # The next 30 commands go out once the service is connected again.
      local i
      for ((i = 0; i < 10; i++)); do site_post /state | grep -q '"connections":0' && break; sleep 0.1; done
      site_wait_platform_link 60
      say "platform link made again"
    fi
  done
  local answered total i
  for ((i = 0; i < 60 * 5; i++)); do
    state
    read -r answered total < <("$control" verify "$work/state.json" "$sent" --count-only) || true
    [[ ${answered:-0} == "${total:-x}" ]] && break
    sleep 0.2
  done
  sleep 1  # a duplicate would follow at once
  state
  if ! "$control" verify "$work/state.json" "$sent"; then
    # What the service did with each reply the platform never saw, to tell a reply lost in the
    # service from one lost on the wire.
    local action
    for action in $(cut -f1 "$sent"); do
      grep -qF "\"$action\"" "$work/state.json" && continue
      echo "----- $action never reached the platform; Business.log of it:"
      log_text Business | grep -F "$action" | cut -c1-200
    done >&2
    die "not every command around the cut was answered exactly once"
  fi
  log_text WS | grep -qF "WS断开连接-" || die "WS.log does not show the link lost"
  say "link cut: all 40 commands answered once"
}

# ---- readings
readings_scenario() {
  local i
  wait_stored_readings 60

  # Stop and start again while platform readings are under way.
  local n a before after
  for ((n = 1; n <= 20; n++)); do
    a=E2E-RESTART-$run_id-$(printf %03d "$n")
    if ((n % 2)); then send "$a" "$meter_gw" 0811 ',"road":"1100","dataNum":1'; else send "$a" "$meter_4g" 0811 ',"road":"1100","dataNum":1'; fi
    sleep 0.05
  done
  sleep 0.5
  before=$(stored_readings)

  kill -TERM "$svc_pid"
  end_within "$svc_pid" 30 "vantrel after SIGTERM"
  local status=$ended_status
  svc_pid=''
  ((status == 0)) || die "vantrel exited with status $status after SIGTERM"
  # A stop that leaves readings unstored says so in SYS.log (a clean one only at the debug level).
  if log_text SYS | grep -qF -e "[读数写入]停止" -e "[读数写入]已停止"; then
    die "readings were left unstored at the stop: $(log_text SYS | grep -F '[读数写入]' | tail -n 2)"
  fi
  after=$(stored_readings)
  [[ $after == "$before" || $(printf '%s\n%s\n' "$before" "$after" | sort | tail -n 2) == "$after" ]] ||
    die "a stored reading went back at the stop: before [$before] after [$after]"
  say "stopped with every reading stored"
  local ids_before
  ids_before=$(log_text Business | grep -oE '编号\[[0-9]{15,}\]' | tr -dc '0-9\n' | sort -n | tail -n 1 || true)
  local lines_before
  lines_before=$(log_text Business | wc -l)
  site_start_service same
  say "started again"
  after=$(stored_readings)
  [[ $(printf '%s\n' "$after" | cut -f1 | tr '\n' ' ') == "$(printf '%s\n' "$before" | cut -f1 | tr '\n' ' ')" ]] ||
    die "stored readings lost across the restart: before [$before] after [$after]"
  # Identifiers made after the start are later than every one made before it.
  local first_after_id=''
  for ((i = 0; i < 30 * 5; i++)); do
    first_after_id=$(log_text Business | tail -n +$((lines_before + 1)) | grep -oE '编号\[[0-9]{15,}\]' | tr -dc '0-9\n' | head -n 1 || true)
    [[ -n $first_after_id ]] && break
    sleep 0.2
  done
  [[ -n $first_after_id ]] || die "no identifier made after the restart"
  if [[ -n $ids_before ]]; then
    [[ ${#first_after_id} -gt ${#ids_before} || (${#first_after_id} -eq ${#ids_before} && $first_after_id > $ids_before) ]] ||
      die "identifier $first_after_id after the restart is not later than $ids_before before it"
    say "identifiers carried over: $ids_before before the stop, $first_after_id after the start"
  fi

  wait_submission 240
}

"${scenario}_scenario"

# ---- the end: a clean stop, no sanitizer report
stop_process "$field_pid"
field_pid=''
kill -TERM "$svc_pid"
end_within "$svc_pid" 30 "vantrel after SIGTERM"
status=$ended_status
svc_pid=''
((status == 0)) || die "vantrel exited with status $status after SIGTERM"
grep '^summary' "$work/field.out" | sed "s/^/end-to-end $scenario ($db): field /" || true
site_sanitizer_reports "$work/vantrel.err" "$work/field.err" "$work/sim.err" >&2 || die "sanitizer report"
say "OK"
