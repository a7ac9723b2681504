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
prepose=P7100
gateway_serial=E2E00001
gateway_id=0A1B2C
meter_gw=123456789012       # on way 2 (A3B3)
meter_silent=000000000301   # on way 0 (A1B1): never answers
meter_downlink=000000000302 # on way 1 (A2B2): its gateway reports a down-link failure
meter_4g=981234567890
field_meters=("$meter_gw" "$meter_silent" "$meter_downlink" "$meter_4g")
sim_pid='' svc_pid='' field_pid=''
run_id=$(date +%Y%m%d%H%M%S)
failed=0

say() { echo "end-to-end $scenario ($db): $*"; }
die() { echo "end-to-end $scenario ($db): FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  stop_process "$field_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  [[ $db == mariadb ]] && "$test_mariadb" stop "$dbdir" >/dev/null 2>&1 || true
  if ((status != 0 || failed != 0)); then
    for name in SYS Business WS GATAWAY DEVICE SQLConnPool; do
      [[ -f $home/log/$name.log ]] || continue
      echo "----- tail of $name.log"
      log_text "$name" | tail -n 30
    done
    for name in field.out field.err vantrel.err sim.err; do
      [[ -s $work/$name ]] && { echo "----- tail of $name"; tail -n 30 "$work/$name"; }
    done
  fi >&2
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

state() { site_post /state >"$work/state.json" || die "platform-sim does not answer"; }

send() {  # send ACTION METER COMMAND [EXTRA_JSON]: one platform command through the WebSocket
  local reply
  reply=$(site_post /send "{\"action\":\"$1\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$2\",\"command\":\"$3\"${4:-}}}") || reply=''
  [[ $reply == *'"sent":1'* ]] || die "command $1 not delivered to the service: $reply"
}

reply_of() {  # reply_of ACTION SECONDS: the one WebSocket text answering ACTION
  local i text
  for ((i = 0; i < $2 * 5; i++)); do
    state
    text=$("$control" replies "$work/state.json" "$1")
    [[ -n $text ]] && { echo "$text"; return 0; }
    sleep 0.2
  done
  die "no reply to $1 within $2 s"
}

expect_reply() {  # expect_reply ACTION SECONDS EXACT_JSON
  local got
  got=$(reply_of "$1" "$2")
  [[ $got == "$3" ]] || die "reply to $1:
  got      $got
  expected $3"
  say "reply to $1 as expected"
}

expect_on_wire() {  # expect_on_wire HEX: the field received exactly these bytes as one message
  local i
  for ((i = 0; i < 50; i++)); do
    grep -q "req=$1\$" "$work/field.out" && { say "on the wire: $1"; return 0; }
    sleep 0.1
  done
  die "meter-sim never received $1"
}

device_record() {  # device_record GATEWAY_ID SN CHANNEL NETWORK_TYPE
  printf '{"concentratorCode":"%s","electricDeviceNum":"%s","channelNum":"%s","updateTime":"2024-01-01 00:00:00","networkType":%s}' "$@"
}

# ---- the database, the platform and its device list
if [[ $db == mariadb ]]; then
  "$test_mariadb" start "$dbdir" >"$work/mariadb.out" 2>&1 || { cat "$work/mariadb.out" >&2; die "the test MariaDB did not start"; }
fi
site_start_platform
# Three pages of 200: 420 meters of gateways that never connect, then the field's own, last, so
# that commands to them prove the last page reached the registry.
records=''
for ((i = 0; i < 420; i++)); do
  records+="$(device_record "0B$(printf %04X $((i / 4)))" "$(printf '0000002%05d' "$i")" "A$((i % 4 + 1))B$((i % 4 + 1))" 2),"
done
records+="$(device_record "$gateway_id" "$meter_silent" A1B1 2),$(device_record "$gateway_id" "$meter_downlink" A2B2 2),"
records+="$(device_record "$gateway_id" "$meter_gw" A3B3 2),$(device_record '' "$meter_4g" '' 1)"
site_post /meters "[$records]" | grep -q '"ok":true' || die "platform-sim refused the meter list"
total_records=424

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

start_field() {
  "$meter_sim" --gateway-port "$gateway_port" --device-port "$device_port" --gateway-serial "$gateway_serial" \
    --gateway-id "$gateway_id" --gateway-meter "$meter_silent:0" --gateway-meter "$meter_downlink:1" \
    --gateway-meter "$meter_gw:2" --meter-4g "$meter_4g" --silent "$meter_silent" --downlink-fail "$meter_downlink" \
    --max-seconds 900 >>"$work/field.out" 2>>"$work/field.err" &
  field_pid=$!
}
start_field
wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-$gateway_serial] ID[$gateway_id]" 30
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter_4g]" 30
say "gateway and 4G meter registered"

# ---- commands
commands_scenario() {
  local a
  # A meter behind the gateway: the relay of road 1 opened (1CH). The frame inside the envelope is
  # the builders' own example; the envelope adds the gateway's ID, way 2 and its CRC.
  a=E2E-GATEWAY-RELAY-$run_id
  send "$a" "$meter_gw" 211C ',"road":1,"state":"1C"'
  expect_on_wire FFFF2C1B0A17EE021168129078563412681C0321011CD74516FFCCE0FE
  expect_reply "$a" 20 "{\"action\":\"$a\",\"code\":200,\"msg\":\"成功\",\"data\":{\"command\":\"211C\",\"deviceState\":\"0000000000000000\"},\"preposeCode\":\"$prepose\"}"
  # The clock read of the envelope example, byte for byte.
  a=E2E-GATEWAY-CLOCK-$run_id
  send "$a" "$meter_gw" 0311
  expect_on_wire FFFF2C1B0A15EE02116812907856341268110103017716FF2AD6FE
  reply_of "$a" 20 | grep -qE "^\{\"action\":\"$a\",\"code\":200,\"msg\":\"成功\",\"data\":\{\"command\":\"0311\",\"deviceTime\":\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\"\},\"preposeCode\":\"$prepose\"\}$" ||
    die "the clock reply is not what the service sends for a 0311 reply"
  # The 4G meter: the same relay command, no envelope.
  a=E2E-4G-RELAY-$run_id
  send "$a" "$meter_4g" 211C ',"road":1,"state":"1C"'
  expect_on_wire 68907856341298681C0321011CD74516
  expect_reply "$a" 20 "{\"action\":\"$a\",\"code\":200,\"msg\":\"成功\",\"data\":{\"command\":\"211C\",\"deviceState\":\"0000000000000000\"},\"preposeCode\":\"$prepose\"}"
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
stored_readings() {  # prints "SN<TAB>CollectTime" of every field meter with a stored reading
  sql "SELECT SN, CollectTime FROM t_b_device WHERE CollectJson IS NOT NULL AND CollectJson <> '' AND SN IN ('$meter_gw', '$meter_4g') ORDER BY SN"
}

readings_scenario() {
  local i
  # The scheduled collection reads every meter at start (the silent one never answers, the one
  # behind the failing down-link cannot).
  for ((i = 0; i < 60 * 5; i++)); do
    [[ $(stored_readings | wc -l) == 2 ]] && break
    sleep 0.2
  done
  [[ $(stored_readings | wc -l) == 2 ]] || die "the scheduled readings were not stored: $(stored_readings | tr '\n' ' ')"
  say "scheduled readings stored: $(stored_readings | tr '\t\n' '= ')"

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

  # The first submission comes 3 minutes after the start. A meter number of digits only is sent as
  # a JSON number.
  submitted() { grep -qE "\"electricDeviceNum\":\"?$1\"?[,}]" <<<"$bodies"; }
  # The first submission comes 3 minutes after the start.
  say "waiting for the submission of the readings (3 minutes after the start)"
  local bodies
  for ((i = 0; i < 240; i++)); do
    state
    bodies=$("$control" bodies "$work/state.json" /v1/doMeterReadingRecord)
    if submitted "$meter_gw" && submitted "$meter_4g"; then break; fi
    kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended while waiting for the submission"
    sleep 1
  done
  submitted "$meter_gw" && submitted "$meter_4g" ||
    die "the readings were not submitted within 4 minutes: $bodies"
  grep -qE '"readTime":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"' <<<"$bodies" || die "a submission without readTime: $bodies"
  grep -q "\"preposeCode\":\"$prepose\"" <<<"$bodies" || die "a submission without preposeCode: $bodies"
  say "readings submitted: $(head -c 300 <<<"$bodies")"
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
