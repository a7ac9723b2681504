# The site of the end-to-end runs and what they expect of it (sourced, not run): the meters and the
# platform's device list, the field (meter-sim), the platform's commands with the exact bytes on the
# wire and the exact JSON back, the stored readings and their submission. tests/service/end-to-end.sh
# (the Linux service) and tests/windows/site-under-wine.sh (Vantrel.exe under wine's control manager)
# both source it, so both check the same bytes and the same JSON.
# The sourcing script sources service-test-lib.sh first and sets `work`, `control` (soak-control),
# `meter_sim`, `say MESSAGE`, `die MESSAGE`, `sql STATEMENT` (one query on the service's database,
# rows tab-separated) and `service_alive` (status 0 while the service runs); the site's platform is
# started with site_start_platform.

prepose=P7100
gateway_serial=E2E00001
gateway_id=0A1B2C
meter_gw=123456789012       # on way 2 (A3B3)
meter_silent=000000000301   # on way 0 (A1B1): never answers
meter_downlink=000000000302 # on way 1 (A2B2): its gateway reports a down-link failure
meter_4g=981234567890
run_id=$(date +%Y%m%d%H%M%S)
total_records=424  # what site_device_list gives the platform
field_pid=''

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

# How long a command may take to reach the field: the gateway's link carries one request at a time,
# and a silent meter's holds it for its sends and gate times (slower under wine).
wire_seconds=${wire_seconds:-5}

expect_on_wire() {  # expect_on_wire HEX: the field received exactly these bytes as one message
  local i
  for ((i = 0; i < wire_seconds * 10; i++)); do
    grep -q "req=$1\$" "$work/field.out" && { say "on the wire: $1"; return 0; }
    sleep 0.1
  done
  die "meter-sim never received $1 within $wire_seconds s"
}

device_record() {  # device_record GATEWAY_ID SN CHANNEL NETWORK_TYPE
  printf '{"concentratorCode":"%s","electricDeviceNum":"%s","channelNum":"%s","updateTime":"2024-01-01 00:00:00","networkType":%s}' "$@"
}

# site_device_list: the platform's device list, three pages of 200: 420 meters of gateways that never
# connect, then the field's own, last, so that commands to them prove the last page reached the
# registry.
site_device_list() {
  local records='' i
  for ((i = 0; i < 420; i++)); do
    records+="$(device_record "0B$(printf %04X $((i / 4)))" "$(printf '0000002%05d' "$i")" "A$((i % 4 + 1))B$((i % 4 + 1))" 2),"
  done
  records+="$(device_record "$gateway_id" "$meter_silent" A1B1 2),$(device_record "$gateway_id" "$meter_downlink" A2B2 2),"
  records+="$(device_record "$gateway_id" "$meter_gw" A3B3 2),$(device_record '' "$meter_4g" '' 1)"
  site_post /meters "[$records]" | grep -q '"ok":true' || die "platform-sim refused the meter list"
}

# site_start_field GATEWAY_PORT DEVICE_PORT: meter-sim as the field (sets field_pid): the gateway
# with its three meters (one silent, one behind a failing down-link) and the 4G meter.
site_start_field() {
  "$meter_sim" --gateway-port "$1" --device-port "$2" --gateway-serial "$gateway_serial" \
    --gateway-id "$gateway_id" --gateway-meter "$meter_silent:0" --gateway-meter "$meter_downlink:1" \
    --gateway-meter "$meter_gw:2" --meter-4g "$meter_4g" --silent "$meter_silent" --downlink-fail "$meter_downlink" \
    --max-seconds 900 >>"$work/field.out" 2>>"$work/field.err" &
  field_pid=$!
}

# The texts of Business.log that say the field registered.
field_registered_texts=("[TCP]收到网关上报信息 - SN[BR-$gateway_serial] ID[$gateway_id]" "[TCP]收到电表终端上报信息 - SN[$meter_4g]")

# ---- the commands of both runs: the request on the wire and the reply on the WebSocket, exactly

# A meter behind the gateway: the relay of road 1 opened (1CH). The frame inside the envelope is the
# builders' own example; the envelope adds the gateway's ID, way 2 and its CRC.
check_gateway_relay() {
  local a=E2E-GATEWAY-RELAY-$run_id
  send "$a" "$meter_gw" 211C ',"road":1,"state":"1C"'
  expect_on_wire FFFF2C1B0A17EE021168129078563412681C0321011CD74516FFCCE0FE
  expect_reply "$a" 20 "{\"action\":\"$a\",\"code\":200,\"msg\":\"成功\",\"data\":{\"command\":\"211C\",\"deviceState\":\"0000000000000000\"},\"preposeCode\":\"$prepose\"}"
}

# The clock read of the envelope example, byte for byte.
check_gateway_clock() {
  local a=E2E-GATEWAY-CLOCK-$run_id
  send "$a" "$meter_gw" 0311
  expect_on_wire FFFF2C1B0A15EE02116812907856341268110103017716FF2AD6FE
  reply_of "$a" 20 | grep -qE "^\{\"action\":\"$a\",\"code\":200,\"msg\":\"成功\",\"data\":\{\"command\":\"0311\",\"deviceTime\":\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\"\},\"preposeCode\":\"$prepose\"\}$" ||
    die "the clock reply is not what the service sends for a 0311 reply"
  say "reply to $a as expected"
}

# The 4G meter: the same relay command, no envelope.
check_4g_relay() {
  local a=E2E-4G-RELAY-$run_id
  send "$a" "$meter_4g" 211C ',"road":1,"state":"1C"'
  expect_on_wire 68907856341298681C0321011CD74516
  expect_reply "$a" 20 "{\"action\":\"$a\",\"code\":200,\"msg\":\"成功\",\"data\":{\"command\":\"211C\",\"deviceState\":\"0000000000000000\"},\"preposeCode\":\"$prepose\"}"
}

# ---- the readings

stored_readings() {  # prints "SN<TAB>CollectTime" of every field meter with a stored reading
  sql "SELECT SN, CollectTime FROM t_b_device WHERE CollectJson IS NOT NULL AND CollectJson <> '' AND SN IN ('$meter_gw', '$meter_4g') ORDER BY SN"
}

# wait_stored_readings SECONDS: until the scheduled reading of both answering meters is stored (the
# collection reads every meter at the start; the silent one never answers, the one behind the failing
# down-link cannot).
wait_stored_readings() {
  local i
  for ((i = 0; i < $1 * 5; i++)); do
    [[ $(stored_readings | wc -l) == 2 ]] && break
    sleep 0.2
  done
  [[ $(stored_readings | wc -l) == 2 ]] || die "the scheduled readings were not stored: $(stored_readings | tr '\n' ' ')"
  say "scheduled readings stored: $(stored_readings | tr '\t\n' '= ')"
}

# wait_submission SECONDS: until platform-sim has received the readings of both answering meters on
# "/v1/doMeterReadingRecord" (the first submission comes 3 minutes after the start), with readTime and
# preposeCode. A meter number of digits only is sent as a JSON number.
wait_submission() {
  local i bodies=''
  submitted() { grep -qE "\"electricDeviceNum\":\"?$1\"?[,}]" <<<"$bodies"; }
  say "waiting for the submission of the readings (3 minutes after the start)"
  for ((i = 0; i < $1; i++)); do
    state
    bodies=$("$control" bodies "$work/state.json" /v1/doMeterReadingRecord)
    if submitted "$meter_gw" && submitted "$meter_4g"; then break; fi
    service_alive || die "the service ended while waiting for the submission"
    sleep 1
  done
  submitted "$meter_gw" && submitted "$meter_4g" ||
    die "the readings were not submitted within $1 s: $bodies"
  grep -qE '"readTime":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"' <<<"$bodies" || die "a submission without readTime: $bodies"
  grep -q "\"preposeCode\":\"$prepose\"" <<<"$bodies" || die "a submission without preposeCode: $bodies"
  say "readings submitted: $(head -c 300 <<<"$bodies")"
}
