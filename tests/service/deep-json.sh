#!/usr/bin/env bash
# Deep JSON from outside, against the real vantrel on 127.0.0.1 with platform-sim as the platform:
# a kept send-queue file with a line nested 200,000 deep, a heartbeat reply whose `code` is nested
# 200,000 deep (400 KB), a device-list page whose record is nested 100,000 deep and a WebSocket
# command whose `action` is nested 50,000 deep (100 KB). Each is refused as a text that does not
# parse, with that text's line, and the service goes on: the next heartbeat succeeds, a command
# sent after the deep one is answered, and SIGTERM ends it with status 0.
#
# Usage: deep-json.sh VANTREL PLATFORM_SIM SOAK_CONTROL
# Environment: VANTREL_E2E_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1 platform_sim=$2 control=$3
work=$(mktemp -d /tmp/vantrel-deep-XXXXXX)
home=$work/home
prepose=P7400
sim_pid='' svc_pid=''
failed=0

say() { echo "deep-json: $*"; }
die() { echo "deep-json: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  if ((status != 0 || failed != 0)); then
    # The deep lines themselves are hundreds of KB: only their first 300 characters.
    for name in SYS Business; do
      echo "----- tail of $name.log (lines cut at 300 characters)"
      log_text "$name" | tail -n 30 | cut -c 1-300
    done >&2
    print_tails -- vantrel.err sim.err
  fi
  if [[ ${VANTREL_E2E_KEEP:-0} == 1 ]]; then echo "deep-json: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# nested DEPTH INNER: INNER inside DEPTH arrays.
nested() {
  head -c "$1" /dev/zero | tr '\0' '['
  printf '%s' "$2"
  head -c "$1" /dev/zero | tr '\0' ']'
}
# post_file PATH FILE: a control request whose body (too large for an argument) is in FILE.
post_file() {
  curl -sS --max-time 30 --data-binary "@$2" -H 'Content-Type: application/json' "http://127.0.0.1:$control_port$1"
}
# The number of lines of LOG that start with TEXT.
lines_starting() { log_text "$1" | grep -cF -- "$2" || true; }
# Waits up to SECONDS for COMMAND to succeed, the service alive meanwhile.
wait_until() {
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended while waiting for $what"
    sleep 0.1
  done
  die "no $what within $seconds s"
}
requests_to() { site_post /state | grep -oF "\"path\":\"$1\"" | wc -l || true; }
has_requests() { (($(requests_to "$1") >= $2)); }
log_has() { log_text "$1" | grep -qF -- "$2"; }

# ---- the platform: the first heartbeat and the first device-list page are deep, the rest as ever
site_start_platform
printf '{"path":"/v1/hearter","count":1,"reply":"{\\"code\\":%s}"}' "$(nested 200000 200)" >"$work/heartbeat.json"
[[ $(post_file /fail "$work/heartbeat.json") == *'"ok":true'* ]] || die "platform-sim refused the deep heartbeat"
deep_record="{\\\"concentratorCode\\\":$(nested 100000 '\"GW1\"'),\\\"electricDeviceNum\\\":\\\"123456789012\\\",\\\"channelNum\\\":\\\"A1B1\\\",\\\"updateTime\\\":\\\"2026-01-01 00:00:00\\\"}"
printf '{"path":"/v1/queryPreposeRoom","count":1,"reply":"{\\"code\\":200,\\"msg\\":\\"成功\\",\\"data\\":{\\"records\\":[%s],\\"pages\\":1}}"}' \
  "$deep_record" >"$work/page.json"
[[ $(post_file /fail "$work/page.json") == *'"ok":true'* ]] || die "platform-sim refused the deep page"

# ---- the home folder, with a kept send queue whose one record is nested deep
site_init_home "$prepose"
{
  printf '{"format":"vantrel-send-queue","version":1,"count":1}\n'
  printf '{"queuedAt":1,"text":"{\\"action\\":\\"KEPT-00000000000000000001\\"}","x":%s}\n' "$(nested 200000 1)"
} >"$home/WSSendQueue.jsonl"

site_start_service
say "service on $gateway_port/$device_port, platform on $sim_port"

# The kept file: set aside with its line, nothing of it sent.
wait_for_log SYS "[WS]发送队列 - 恢复 - 文件无效[text 1 is not a record] - 已移至 " 30
[[ -e $home/WSSendQueue.jsonl ]] && die "the deep kept file is still in place"
compgen -G "$home/WSSendQueue.jsonl.bad-*" >/dev/null || die "the deep kept file was not set aside"
say "the deep kept file was set aside"

# The heartbeat: the deep reply is logged and refused (no verdict, as for a reply that is not JSON);
# the next one, 10 s later, succeeds.
wait_until 60 "a second heartbeat" has_requests /v1/hearter 2
wait_for_log Business "[HTTP]心跳 - 成功" 30
(($(lines_starting Business "[HTTP]心跳 - 失败") == 0)) || die "the deep heartbeat reply was read as a reply"
log_has Business "[HTTP]响应 - {\"code\":[[[[" || die "the deep heartbeat reply was not logged"
say "the deep heartbeat reply was refused; the next heartbeat succeeded"

# The device list: the deep page is logged and refused (the run ends, retried 3 minutes later).
wait_until 30 "a device-list request" has_requests /v1/queryPreposeRoom 1
wait_until 30 "the deep page in Business.log" log_has Business '[HTTP]响应 - {"code":200,"msg":"成功","data":{"records":[{"concentratorCode":[[[['
sleep 1
log_has Business "[HTTP]获取设备信息 - 成功 Page[1]" && die "the deep page was read as a page"
log_has Business "[HTTP]重载设备信息" && die "the deep page reloaded the device list"
say "the deep device-list page was refused"

# The WebSocket: the deep command is refused as not JSON, the next one answered.
site_wait_platform_link 30
deep_action=$(nested 50000 1)
printf '{"action":%s,"preposeCode":"%s","data":{"electricDeviceNum":"000000000000","command":"0311"}}' \
  "$deep_action" "$prepose" >"$work/command.json"
[[ $(post_file /send "$work/command.json") == *'"sent":1'* ]] || die "the deep command did not reach the service"
wait_for_log Business "[WS]丢弃数据 - 不是JSON" 30
action=DEEP-AFTER-$(date +%Y%m%d%H%M%S)000000
reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"000000000000\",\"command\":\"0311\"}}")
[[ $reply == *'"sent":1'* ]] || die "the command after the deep one did not reach the service: $reply"
answered() {  # the state read whole first: `grep -q` leaving early would end soak-control with SIGPIPE
  local state
  state=$(site_post /state)
  grep -qF "{\\\"action\\\":\\\"$action\\\",\\\"code\\\":401,\\\"msg\\\":\\\"未找到对应终端[000000000000]\\\"" <<<"$state"
}
wait_until 30 "the answer to the command after the deep one" answered
say "the deep command was refused; the next one was answered"

kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended"
kill -TERM "$svc_pid"
status=0
wait "$svc_pid" || status=$?
svc_pid=''
((status == 0)) || die "vantrel exited with status $status after SIGTERM"
site_sanitizer_reports "$work/vantrel.err" || die "a sanitizer reported (above)"
say "OK"
