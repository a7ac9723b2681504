#!/usr/bin/env bash
# Checks meter-sim's replies with the service's own protocol code, without a network: each request
# is built by `meterframe build` exactly as dispatch builds it, answered by `meter-sim --answer`
# (--answer-envelope for a gateway), and every reply must pass `meterframe check` and decode with
# `meterframe decode` to the JSON the platform would get. A case may send several requests to one
# meter, which keeps its state between them, and checks the decoding of the last reply: so every
# command of the command table is answered, and what is written (clock, tariffs, schedules,
# limits, energy, purchases, relay) is read back. The faults (error reply, silence, down-link
# failure) are checked the same way.
# Usage: meter-sim-replies.sh PATH_TO_METER_SIM PATH_TO_METERFRAME
set -euo pipefail
sim=$1
meterframe=$2
failures=0
cases=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

m=000000000101   # a meter behind a gateway
g=981234567890   # a 4G meter
clock='2031-02-03 04:05:06'

# chain NAME ROAD_MASK REGEX [--opt VALUE ...] -- PARAMS_JSON...: the requests go in order to one
# meter-sim (with the options before --); every reply must pass the frame check, and the last one
# must decode (with the road mask) to text matching REGEX (lines joined with |).
chain() {
  local name=$1 road=$2 regex=$3 p request reply decoded
  shift 3
  local opts=()
  while (($# > 0)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  local args=() replies=()
  cases=$((cases + 1))
  for p in "$@"; do
    request=$("$meterframe" build "$p" --time "$clock") || { fail "$name: meterframe build refused $p"; return; }
    args+=(--answer "$request")
  done
  mapfile -t replies < <("$sim" "${args[@]}" "${opts[@]}") || true
  ((${#replies[@]} == $#)) || { fail "$name: ${#replies[@]} reply lines for $# requests"; return; }
  for reply in "${replies[@]}"; do
    [[ -z $reply || $("$meterframe" check "$reply") == OK ]] || { fail "$name: reply $reply fails the frame check"; return; }
  done
  reply=${replies[-1]}
  if [[ -z $reply ]]; then
    decoded='(silent)'
  else
    decoded=$("$meterframe" decode "$reply" --road "$road" | tr '\n' '|') || { fail "$name: reply $reply does not decode"; return; }
  fi
  [[ $decoded =~ $regex ]] || { fail "$name: reply $reply decodes to '$decoded', expected /$regex/"; return; }
  echo "ok   $name: $decoded"
}

# envelope NAME PARAMS_JSON GATEWAY WAY STATUS REGEX [meter-sim options]: the same through a gateway;
# the reply envelope must carry the way and status and, with status 00, a frame decoding to REGEX.
envelope() {
  local name=$1 params=$2 gateway=$3 way=$4 status=$5 regex=$6 request reply split frame decoded
  shift 6
  cases=$((cases + 1))
  request=$("$meterframe" build "$params" --gateway "$gateway" --way "$way" --time "$clock") || { fail "$name: build refused"; return; }
  reply=$("$sim" --answer-envelope "$request" "$@") || { fail "$name: meter-sim refused $request"; return; }
  [[ ${reply:2*5:2} == $(printf '%02X' $(( ${#reply} / 2 - 6 ))) ]] || fail "$name: length byte of $reply"
  [[ ${reply:0:10} == "${request:0:4}${request:4:6}" ]] || fail "$name: head of $reply does not name the gateway"
  [[ ${reply:14:2} == $(printf '%02X' "$way") ]] || fail "$name: way of $reply is not $way"
  [[ ${reply:16:2} == "$status" ]] || { fail "$name: status of $reply is not $status"; return; }
  [[ ${reply: -2} == FE ]] || fail "$name: envelope $reply does not end with FE"
  split=$("$meterframe" split --gateway "$reply")
  [[ $split == "${reply:0:${#reply}-2}" ]] || { fail "$name: split of $reply gives '$split'"; return; }
  [[ $("$meterframe" check --envelope "$split") == OK ]] || { fail "$name: envelope $split is refused"; return; }
  if [[ $status != 00 ]]; then
    [[ ${reply:10:2} == 0B ]] || fail "$name: a down-link failure carries no frame: $reply"
    echo "ok   $name (gateway $gateway way $way): status $status"
    return
  fi
  frame=${split:26:${#split}-26-6}  # from offset 13 to before the byte ahead of the CRC
  [[ $("$meterframe" check "$frame") == OK ]] || { fail "$name: inner frame $frame is refused"; return; }
  decoded=$("$meterframe" decode "$frame" | tr '\n' '|') || { fail "$name: inner frame does not decode"; return; }
  [[ $decoded =~ $regex ]] || { fail "$name: decodes to '$decoded', expected /$regex/"; return; }
  echo "ok   $name (gateway $gateway way $way): $decoded"
}

q() { printf '{"electricDeviceNum":"%s","command":"%s"%s}' "$1" "$2" "${3:-}"; }  # q SN CODE [,MEMBERS]
ok_state='^\{"command":"%s","deviceState":"000000000000000%s"\}\|$'
st() { printf "$ok_state" "$1" "${2:-1}"; }  # the reply of a write or control: st CODE [RELAY_BIT]
date_re='"deviceTime":"20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"'
rates='"topRate":1.2345,"peakRate":0.8,"flatRate":0.6,"valleyRate":0.3'
schedule='"list":[{"name":"d1","g1":{"startTime":"07:30","endTime":"22:00"}}]'
holiday='"enable":true,"startTime":"2024-10-01 08:00:00","endTime":"2024-10-07 18:30:00"'
malignant='"list":[{"name":"g2","powerStart":1500,"powerEnd":3000,"PFStart":50,"PFEnd":90}]'
divided='"list":[{"name":"g1","time":"08:30","power":5000}]'
abnormal='"trippingTotalNum":4,"malignantLoadTripping":2,"delayClosingTime":40,"trippingCurrNum":3,"powerJumpValue":12'
protection='"overvoltage":260.5,"overvoltageTime":6,"undervoltage":175,"undervoltageTime":12,"overTemperature":90.1,"overTemperatureTime":4'
# Road r of a fresh meter reads 1244.56 + 10·(r−1) kWh and 1.5 + 0.25·r A; its balance is 100.00.

# ---- every command of the command table, answered by a fresh meter
chain 0311 1100 "^\{\"command\":\"0311\",$date_re\}\|$" -- "$(q $m 0311)"
chain 0511 1100 '^\{"command":"0511","topRate":1.2,"peakRate":0.8,"flatRate":0.6,"valleyRate":0.3\}\|$' -- "$(q $m 0511)"
chain 0514 1100 "$(st 0514)" -- "$(q $m 0514 ",$rates")"
chain 0811-1100 1100 \
  '^\{"command":"0811","list":\[\{"road":1,"switchCount":0,"elecZ":1244.56,.*"voltage":220.3,"current":1.75,.*"frequency":50,"deviceState":"0000000000000001",.*"balance":100\},\{"road":2,"switchCount":0,"elecZ":1254.56,.*\}\],"elecZA":2499.12,.*"balanceA":100\}\|$' \
  -- "$(q $m 0811 ',"road":"1100","dataNum":1')"
chain 0811-1111 1111 '"list":\[\{"road":1,.*\{"road":2,.*\{"road":3,.*\{"road":4,[^]]*\}\],' -- "$(q $g 0811 ',"road":"1111","dataNum":1')"
chain 0811-0101 0101 '"list":\[\{"road":2,.*"current":2,.*\{"road":4,.*"current":2.5,[^]]*\}\],' -- "$(q $m 0811 ',"road":"0101","dataNum":1')"
chain 211C 1100 "$(st 211C 0)" -- "$(q $m 211C ',"road":1,"state":"1C"')"
chain 221C 1100 "$(st 221C)" -- "$(q $m 221C ',"road":1')"
chain 231C 1100 "$(st 231C)" -- "$(q $m 231C ',"road":2,"value":"11101111110"')"
chain 241C 1100 "$(st 241C)" -- "$(q $m 241C ',"state":"55"')"
chain 251C 1100 "$(st 251C)" -- "$(q $m 251C ',"state":"55"')"
chain 261C 1100 "$(st 261C)" -- "$(q $m 261C ',"road":1')"
chain 2C1C 1100 "$(st 2C1C)" -- "$(q $m 2C1C ',"road":1,"type":"01"')"
chain 2D1C 1100 "$(st 2D1C)" -- "$(q $m 2D1C ',"road":1,"value":1234.5')"
chain 6414 1100 "$(st 6414)" -- "$(q $m 6414 ',"billNo":"20240615","value":123.45,"type":1')"
chain 6614 1100 "$(st 6614)" -- "$(q $g 6614 ',"deviceTime":"2024-06-15 12:34:56"')"
# The clock broadcasts are answered with their control code + 80H: no data for the platform.
chain 6618 1100 '^\|$' -- '{"electricDeviceNum":"999999999999","command":"6618","way":2}'
chain 6619 1100 '^\|$' -- '{"electricDeviceNum":"999999999999","command":"6619","way":0}'
chain 8511 1100 '^\{"command":"8511","list":\[\{"name":"d0","enable":false,"g1":\{"startTime":"00:00","endTime":"00:00"\}.*\{"name":"d6",.*\}\]\}\|$' -- "$(q $m 8511 ',"road":1')"
chain 8514 1100 "$(st 8514)" -- "$(q $m 8514 ",\"road\":1,$schedule")"
chain 8611 1100 '^\{"command":"8611","enable":false,"startTime":"2000-01-01 00:00:00","endTime":"2000-01-01 00:00:00"\}\|$' -- "$(q $m 8611 ',"road":1')"
chain 8614 1100 "$(st 8614)" -- "$(q $m 8614 ",\"road\":1,$holiday")"
chain 8711 1100 '^\{"command":"8711","list":\[\{"name":"g1","enable":false,"powerStart":0,"powerEnd":0,"PFStart":0,"PFEnd":0\},.*\{"name":"g6",[^]]*\]\}\|$' -- "$(q $m 8711 ',"road":1')"
chain 8714 1100 "$(st 8714)" -- "$(q $m 8714 ",\"road\":1,$malignant")"
chain 8811 1100 '^\{"command":"8811","enable":false,"list":\[\{"name":"g1","time":"00:00","power":0\},.*\{"name":"g6",[^]]*\]\}\|$' -- "$(q $m 8811 ',"road":1')"
chain 8814 1100 "$(st 8814)" -- "$(q $m 8814 ",\"road\":1,$divided")"
chain 8911 1100 '^\{"command":"8911","trippingTotalNum":3,"malignantLoadTripping":1,"delayClosingTime":30,"trippingCurrNum":2,"powerJumpValue":10\}\|$' -- "$(q $m 8911 ',"road":1')"
chain 8914 1100 "$(st 8914)" -- "$(q $m 8914 ",\"road\":1,$abnormal")"
chain 8A11 1100 '^\{"command":"8A11","overvoltage":250.5,"overvoltageTime":5,"undervoltage":180,"undervoltageTime":10,"overTemperature":85.3,"overTemperatureTime":3\}\|$' -- "$(q $m 8A11)"
chain 8A14 1100 "$(st 8A14)" -- "$(q $m 8A14 ",$protection")"

# ---- state: written, then read back
chain clock-set-then-read 1100 '^\{"command":"0311","deviceTime":"2031-02-03 04:05:(0[6-9]|1[0-9])"\}\|$' -- \
  "$(q $m 6614 ',"deviceTime":"2031-02-03 04:05:06"')" "$(q $m 0311)"
chain purchase-raises-balance 1000 '"balance":223.45\}\],.*"balanceA":223.45\}\|$' -- \
  "$(q $m 0811 ',"road":"1000","dataNum":1')" "$(q $m 6414 ',"billNo":"1","value":123.45,"type":1')" "$(q $m 0811 ',"road":"1000","dataNum":1')"
chain refund-lowers-balance 1000 '"balance":95\}\],' -- \
  "$(q $m 6414 ',"billNo":"2","value":-5,"type":0')" "$(q $m 0811 ',"road":"1000","dataNum":1')"
chain relay-opened 1000 '"deviceState":"0000000000000000",.*"switchCount":1|"switchCount":1,.*"deviceState":"0000000000000000"' -- \
  "$(q $m 211C ',"road":1,"state":"1C"')" "$(q $m 0811 ',"road":"1000","dataNum":1')"
chain relay-closed-again 1000 '"switchCount":2,.*"deviceState":"0000000000000001"' -- \
  "$(q $m 211C ',"road":1,"state":"1C"')" "$(q $m 221C ',"road":1')" "$(q $m 0811 ',"road":"1000","dataNum":1')"
chain energy-set 1100 '"road":1,"switchCount":0,"elecZ":1234.5,.*"road":2,"switchCount":0,"elecZ":1254.56,' -- \
  "$(q $m 2D1C ',"road":1,"value":1234.5')" "$(q $m 0811 ',"road":"1100","dataNum":1')"
chain energy-zeroed 0100 '"road":2,"switchCount":0,"elecZ":0,' -- \
  "$(q $m 2C1C ',"road":2,"type":"01"')" "$(q $m 0811 ',"road":"0100","dataNum":1')"
chain rates-read-back 1100 "^\{\"command\":\"0511\",$rates\}\|$" -- "$(q $m 0514 ",$rates")" "$(q $m 0511)"
chain schedule-read-back 1100 '\{"name":"d0","enable":false,.*\{"name":"d1","enable":true,"g1":\{"startTime":"07:30","endTime":"22:00"\},"g2":\{"startTime":"00:00"' -- \
  "$(q $m 8514 ",\"road\":1,$schedule")" "$(q $m 8511 ',"road":1')"
chain holiday-read-back 1100 "^\{\"command\":\"8611\",$holiday\}\|$" -- "$(q $m 8614 ",\"road\":1,$holiday")" "$(q $m 8611 ',"road":1')"
chain malignant-read-back 1100 '"name":"g1","enable":false,.*\{"name":"g2","enable":true,"powerStart":1500,"powerEnd":3000,"PFStart":50,"PFEnd":90\}' -- \
  "$(q $m 8714 ",\"road\":1,$malignant")" "$(q $m 8711 ',"road":1')"
chain divided-read-back 1100 '^\{"command":"8811","enable":true,"list":\[\{"name":"g1","time":"08:30","power":5000\},\{"name":"g2","time":"00:00","power":0\}' -- \
  "$(q $m 8814 ",\"road\":1,$divided")" "$(q $m 8811 ',"road":1')"
chain abnormal-read-back 1100 "^\{\"command\":\"8911\",$abnormal\}\|$" -- "$(q $m 8914 ",\"road\":1,$abnormal")" "$(q $m 8911 ',"road":1')"
chain protection-read-back 1100 "^\{\"command\":\"8A11\",$protection\}\|$" -- "$(q $m 8A14 ",$protection")" "$(q $m 8A11)"
chain meters-keep-their-own-state 1000 '"balance":100\}\],' -- \
  "$(q $m 6414 ',"billNo":"3","value":50,"type":1')" "$(q 000000000102 0811 ',"road":"1000","dataNum":1')"

# ---- faults
chain error-reply 1100 '^\|reason: 错误代码\[01\]\|$' --error-reply $m -- "$(q $m 0311)"
chain error-reply-code 1100 '^\|reason: 错误代码\[02\]\|$' --error-reply $g --error-code 02 -- "$(q $g 8A11)"
chain error-reply-others-answer 1100 "^\{\"command\":\"0311\",$date_re\}\|$" --error-reply $g -- "$(q $m 0311)"
chain silent 1100 '^\(silent\)$' --silent $m -- "$(q $m 0811 ',"road":"1100","dataNum":1')"
chain silent-others-answer 1100 "$(st 6614)" --silent $g -- "$(q $m 0811 ',"road":"1100","dataNum":1')" "$(q $m 6614 ',"deviceTime":"2024-06-15 12:34:56"')"

envelope gw-0311 "$(q $m 0311)" 0A1B2C 2 00 "^\{\"command\":\"0311\",$date_re\}\|$"
envelope gw-0811 "$(q $m 0811 ',"road":"1100","dataNum":1')" 0A1B2C 0 00 '"list":\[\{"road":1,.*\{"road":2,'
envelope gw-6414 "$(q $m 6414 ',"billNo":"1","value":5,"type":1')" 0A1B2C 3 00 "$(st 6414)"
envelope gw-8514 "$(q $m 8514 ",\"road\":1,$schedule")" 000123 1 00 "$(st 8514)"
envelope gw-6619 '{"electricDeviceNum":"999999999999","command":"6619","way":0}' 0A1B2C 0 00 '^\|$'
envelope gw-error-reply "$(q $m 0311)" 0A1B2C 1 00 '^\|reason: 错误代码\[01\]\|$' --error-reply $m
envelope gw-downlink-fail "$(q $m 0311)" 0A1B2C 2 01 '' --downlink-fail $m

# A request with a broken CRC or length is not answered.
cases=$((cases + 1))
if "$sim" --answer 681290785634126811010301771 >/dev/null 2>&1 ||
   "$sim" --answer 68129078563412681101030178 16 >/dev/null 2>&1; then
  fail "meter-sim answered a broken frame"
fi

# The timing options of the field name simulated meters of the right kind (checked while the field
# is built, before any link: --write-devices without ports ends there).
timing() {  # timing EXPECTED_STATUS OPTIONS...
  local want=$1 got=0
  shift
  cases=$((cases + 1))
  "$sim" --write-devices /dev/null --gateway-meter 210000001101:0 --gateway-meter 210000001104:3 \
    --meter-4g 981000002201 "$@" >/dev/null 2>&1 || got=$?
  [[ $got == "$want" ]] || fail "meter-sim $* ended with status $got, not $want"
}
timing 0 --late 210000001104 --slow-meter 210000001101:5 --drop-every 981000002201:2.5 --balance-from-serial
timing 2 --late 981000002201                 # a late meter sits behind a gateway
timing 2 --late 000000000999                 # no such meter
timing 2 --slow-meter 210000001101           # no delay
timing 2 --slow-meter 210000001101:5ms
timing 2 --drop-every 210000001101:5         # only a 4G link drops
timing 2 --drop-every 981000002201:0

if ((failures > 0)); then
  echo "meter-sim-replies: $failures of $cases case(s) failed" >&2
  exit 1
fi
echo "meter-sim-replies: OK ($cases cases)"
