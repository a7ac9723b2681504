#!/usr/bin/env bash
# A reply held through an outage of the platform survives a restart of the service, and arrives
# once. With the real programs on 127.0.0.1: a purchase (6414) goes to a 4G meter that answers 3 s
# late; the platform goes away meanwhile, so the answer waits in the send queue; the service is
# stopped (the reply goes to its home folder) and started again while the platform is still away;
# then the platform comes back on its address and gets the reply, once; a second restart of the
# service sends it no more.
#
# Usage: kept-replies.sh VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL
# Environment: VANTREL_E2E_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1 platform_sim=$2 meter_sim=$3 control=$4
work=$(mktemp -d /tmp/vantrel-kept-XXXXXX)
home=$work/home
prepose=P7300
meter=981234567801
sim_pid='' svc_pid='' field_pid=''
failed=0

say() { echo "kept-replies: $*"; }
die() { echo "kept-replies: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

trap 'site_cleanup $? kept-replies SYS Business WS -- vantrel.err sim.err field.err' EXIT

# How many WebSocket texts platform-sim received that answer ACTION.
replies_to() {
  site_post /state | grep -oF "\\\"action\\\":\\\"$1\\\"" | wc -l || true
}

# Stops the service with SIGTERM and checks it ended cleanly.

# ---- the platform, the service, a 4G meter that answers 3 s late
site_start_platform
site_post /meters "[{\"concentratorCode\":\"\",\"electricDeviceNum\":\"$meter\",\"channelNum\":\"\",\"updateTime\":\"2024-01-01 00:00:00\",\"networkType\":1}]" |
  grep -q '"ok":true' || die "platform-sim refused the meter list"
site_init_home "$prepose"
site_start_service
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_wait_platform_link 30
"$meter_sim" --gateway-port 0 --device-port "$device_port" --meter-4g "$meter" --reply-delay-ms 3000 \
  --max-seconds 600 >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter]" 30
say "service on $gateway_port/$device_port, platform on $sim_port, meter $meter registered"

# ---- the purchase; the platform goes away before the meter answers
action=KEPT-PURCHASE-$(date +%Y%m%d%H%M%S)
reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"6414\",\"billNo\":\"20261217\",\"value\":12.5,\"type\":1}}")
[[ $reply == *'"sent":1'* ]] || die "the purchase did not reach the service: $reply"
stop_process "$sim_pid"
sim_pid=''
say "platform gone; waiting for the meter's answer"
wait_for_log Business "[WS]写入发送队列 - 成功 - {\"action\":\"$action\"" 60
log_text Business | grep -qF "[WS]发送数据 - 成功 - {\"action\":\"$action\"" && die "the reply left although the platform was gone"
say "the answer waits in the send queue"

# ---- restart while the platform is away
site_stop_service
[[ -s $home/WSSendQueue.jsonl ]] || die "no kept replies in the home folder after the stop"
grep -qF "$action" "$home/WSSendQueue.jsonl" || die "the kept file does not hold the reply"
site_start_service same
wait_for_log SYS "[WS]发送队列 - 恢复 - " 30
[[ -e $home/WSSendQueue.jsonl ]] && die "the kept file is still there once taken over"
say "restarted; the reply was taken over"

# ---- the platform comes back on its address
"$platform_sim" --port "$sim_port" --control-port "$control_port" >"$work/sim2.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^platform-sim listening on' "$work/sim2.out" && break; sleep 0.1; done
site_post /heartbeat '{"code":200,"msg":"成功"}' >/dev/null || die "platform-sim did not come back"
for ((i = 0; i < 600; i++)); do
  (($(replies_to "$action") >= 1)) && break
  sleep 0.1
done
(($(replies_to "$action") >= 1)) || die "the kept reply never reached the platform"
site_post /state | grep -qF "\\\"action\\\":\\\"$action\\\",\\\"code\\\":200" || die "the kept reply is not the meter's success: $(site_post /state | head -c 600)"
# It follows the announcement of the connection.
site_post /state | grep -qF '{\"action\":\"10002\"' || die "no announcement"
sleep 1
n=$(replies_to "$action")
((n == 1)) || die "the reply arrived $n times"
say "the platform got the reply once"

# ---- a second restart sends it no more
site_stop_service
site_start_service same
site_wait_platform_link 40
for ((i = 0; i < 100; i++)); do
  (($(site_post /state | grep -oF '\"action\":\"10002\"' | wc -l) >= 2)) && break
  sleep 0.1
done
sleep 2
n=$(replies_to "$action")
((n == 1)) || die "after a second restart the reply arrived $n times"
say "a second restart sent it no more"

stop_process "$field_pid"
field_pid=''
site_stop_service
say "OK"
