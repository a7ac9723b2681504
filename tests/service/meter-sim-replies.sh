#!/usr/bin/env bash
# Checks meter-sim's replies with the service's own protocol code, without a network: each request
# is built by `meterframe build` exactly as dispatch builds it, answered by `meter-sim --answer`
# (or --answer-envelope for a gateway), and the reply must pass `meterframe check` (and
# `check --envelope`) and decode with `meterframe decode` to the JSON the platform would get.
# Usage: meter-sim-replies.sh PATH_TO_METER_SIM PATH_TO_METERFRAME
set -euo pipefail
peer=$1
meterframe=$2
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect NAME PARAMS_JSON ROAD_MASK REGEX [peer options...]: the 4G form (no envelope).
expect() {
  local name=$1 params=$2 road=$3 regex=$4
  shift 4
  local request reply decoded
  request=$("$meterframe" build "$params") || { fail "$name: meterframe build refused $params"; return; }
  reply=$("$peer" --answer "$request" "$@") || { fail "$name: meter-sim refused $request"; return; }
  [[ $("$meterframe" check "$reply") == OK ]] || { fail "$name: reply $reply fails the frame check"; return; }
  decoded=$("$meterframe" decode "$reply" --road "$road" | tr '\n' '|') || { fail "$name: reply $reply does not decode"; return; }
  [[ $decoded =~ $regex ]] || { fail "$name: reply $reply decodes to '$decoded', expected /$regex/"; return; }
  echo "ok   $name: $decoded"
}

# expect_envelope NAME PARAMS_JSON GATEWAY WAY REGEX: the same request through a gateway.
expect_envelope() {
  local name=$1 params=$2 gateway=$3 way=$4 regex=$5
  local request reply split frame decoded
  request=$("$meterframe" build "$params" --gateway "$gateway" --way "$way") || { fail "$name: build refused"; return; }
  reply=$("$peer" --answer-envelope "$request") || { fail "$name: meter-sim refused $request"; return; }
  [[ ${reply:2*5:2} == $(printf '%02X' $(( ${#reply} / 2 - 6 ))) ]] || fail "$name: length byte of $reply"
  [[ ${reply:0:10} == ${request:0:10} || ${reply:0:4} == FFFF ]] || fail "$name: head of $reply"
  [[ ${reply:14:2} == $(printf '%02X' "$way") ]] || fail "$name: way of $reply is not $way"
  [[ ${reply:16:2} == 00 ]] || fail "$name: status of $reply is not 00"
  split=$("$meterframe" split --gateway "$reply")
  [[ $split == "${reply:0:${#reply}-2}" ]] || { fail "$name: split of $reply gives '$split'"; return; }
  [[ $("$meterframe" check --envelope "$split") == OK ]] || { fail "$name: envelope $split is refused"; return; }
  [[ ${reply: -2} == FE ]] || fail "$name: envelope $reply does not end with FE"
  frame=${split:26:${#split}-26-6}  # from offset 13 to before the byte ahead of the CRC
  [[ $("$meterframe" check "$frame") == OK ]] || { fail "$name: inner frame $frame is refused"; return; }
  decoded=$("$meterframe" decode "$frame" | tr '\n' '|') || { fail "$name: inner frame does not decode"; return; }
  [[ $decoded =~ $regex ]] || { fail "$name: decodes to '$decoded', expected /$regex/"; return; }
  echo "ok   $name (gateway $gateway way $way): $decoded"
}

# The peer's readings: road r reports 1234.56 + 10·r kWh and 1.5 + 0.25·r A; the balance is 100.00.
m=000000000101
g=981234567890
date_re='"deviceTime":"20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"'
expect 0311 "{\"electricDeviceNum\":\"$m\",\"command\":\"0311\"}" 1100 "^\{\"command\":\"0311\",$date_re\}\|$"
expect 0811-1100 "{\"electricDeviceNum\":\"$m\",\"command\":\"0811\",\"road\":\"1100\",\"dataNum\":1}" 1100 \
  '^\{"command":"0811","list":\[\{"road":1,"switchCount":0,"elecZ":1244.56,.*"voltage":220.3,"current":1.75,.*"frequency":50,"deviceState":"0000000000000001",.*"balance":100\},\{"road":2,.*\}\],"elecZA":2499.12,.*"balanceA":100\}\|$'
expect 0811-1111 "{\"electricDeviceNum\":\"$g\",\"command\":\"0811\",\"road\":\"1111\",\"dataNum\":1}" 1111 \
  '"list":\[\{"road":1,.*\{"road":2,.*\{"road":3,.*\{"road":4,[^]]*\}\],'
expect 0811-0101 "{\"electricDeviceNum\":\"$m\",\"command\":\"0811\",\"road\":\"0101\",\"dataNum\":1}" 0101 \
  '"list":\[\{"road":2,.*"current":2,.*\{"road":4,.*"current":2.5,[^]]*\}\],'
expect 211C "{\"electricDeviceNum\":\"$m\",\"command\":\"211C\",\"road\":1,\"state\":\"1C\"}" 1100 \
  '^\{"command":"211C","deviceState":"0000000000000000"\}\|$'
expect 221C "{\"electricDeviceNum\":\"$m\",\"command\":\"221C\",\"road\":1}" 1100 \
  '^\{"command":"221C","deviceState":"0000000000000001"\}\|$'
expect 6414 "{\"electricDeviceNum\":\"$m\",\"command\":\"6414\",\"billNo\":\"20240615\",\"value\":123.45,\"type\":1}" 1100 \
  '^\{"command":"6414","deviceState":"0000000000000001"\}\|$'
expect 6614 "{\"electricDeviceNum\":\"$g\",\"command\":\"6614\",\"deviceTime\":\"2024-06-15 12:34:56\"}" 1100 \
  '^\{"command":"6614","deviceState":"0000000000000001"\}\|$'
# A clock broadcast is answered with its control code + 80H: no data for the platform, no error.
expect 6619 '{"electricDeviceNum":"999999999999","command":"6619","way":0}' 1100 '^\|$'
expect 6618 '{"electricDeviceNum":"999999999999","command":"6618","way":2}' 1100 '^\|$'
# Anything else gets an error reply with the chosen code.
expect 0511-error "{\"electricDeviceNum\":\"$m\",\"command\":\"0511\"}" 1100 '^\|reason: 错误代码\[01\]\|$'
expect 8A11-error "{\"electricDeviceNum\":\"$g\",\"command\":\"8A11\"}" 1100 '^\|reason: 错误代码\[02\]\|$' --error-code 02

expect_envelope gw-0311 "{\"electricDeviceNum\":\"$m\",\"command\":\"0311\"}" 0A1B2C 2 "^\{\"command\":\"0311\",$date_re\}\|$"
expect_envelope gw-0811 "{\"electricDeviceNum\":\"$m\",\"command\":\"0811\",\"road\":\"1100\",\"dataNum\":1}" 0A1B2C 0 \
  '"list":\[\{"road":1,.*\{"road":2,'
expect_envelope gw-6414 "{\"electricDeviceNum\":\"$m\",\"command\":\"6414\",\"billNo\":\"1\",\"value\":5,\"type\":1}" 0A1B2C 3 \
  '^\{"command":"6414","deviceState":"0000000000000001"\}\|$'
expect_envelope gw-6619 '{"electricDeviceNum":"999999999999","command":"6619","way":0}' 0A1B2C 0 '^\|$'

# A request with a broken CRC is not answered.
if "$peer" --answer 681290785634126811010301771 >/dev/null 2>&1 ||
   "$peer" --answer 68129078563412681101030178 16 >/dev/null 2>&1; then
  fail "meter-sim answered a broken frame"
fi

if ((failures > 0)); then
  echo "meter-sim-replies: $failures failure(s)" >&2
  exit 1
fi
echo "meter-sim-replies: OK"
