#!/usr/bin/env bash
# Soak test of the whole service on 127.0.0.1: platform-sim plays the platform (WebSocket and HTTP,
# plain), meter-sim plays a gateway carrying four meters (one per channel) and a meter with its own
# 4G link, and the real vantrel runs between them on a temporary home folder. After both links are
# up, platform commands go out through platform-sim at a steady rate for VANTREL_SOAK_SECONDS
# (default 60): reads, readings, relay switching, purchases and clock settings that the peer answers
# properly, and commands that end in a 401 (the meter's error reply, an unknown meter, a command the
# service does not take). At the end every command must have exactly one reply with its action, the
# expected code and msg, and data that answers that very command; the service must stop with status 0
# on SIGTERM; and no process may have written a sanitizer report.
#
# Usage: soak.sh VANTREL PLATFORM_SIM METER_PEER SOAK_CONTROL
# Environment: VANTREL_SOAK_SECONDS (60), VANTREL_SOAK_RATE (commands per second, 5),
#              VANTREL_SOAK_KEEP=1 keeps the work folder (logs, peer output, platform state).
# Dispatch sends one command per link per pass of about 200 ms, so the two links carry about 10
# commands per second at most; above that the queues grow during the run and drain at its end.
set -euo pipefail
vantrel=$1
platform_sim=$2
meter_peer=$3
control=$4
seconds=${VANTREL_SOAK_SECONDS:-60}
rate=${VANTREL_SOAK_RATE:-5}
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 1 && $rate =~ ^[0-9]+$ && $rate -ge 1 && $rate -le 50 ]] ||
  { echo "VANTREL_SOAK_SECONDS must be a whole number >= 1, VANTREL_SOAK_RATE 1..50" >&2; exit 2; }

work=$(mktemp -d /tmp/vantrel-soak-XXXXXX)
home=$work/home
prepose=P7001
gateway_serial=SOAK0001
gateway_id=0A1B2C
gateway_meters=(000000000101 000000000102 000000000103 000000000104)  # on A1B1..A4B4
meter_4g=981234567890
unknown_meter=000000000999
error_meter=000000000105  # on A1B1; meter-sim answers every command for it with an error reply
sim_pid='' svc_pid='' peer_pid=''
failed=0

say() { echo "soak: $*"; }
now_us() { local t=$EPOCHREALTIME; echo "${t//[.,]/}"; }  # the separator follows the locale
# log_text, stop_process, wait_for_log
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

show_diagnostics() {
  local name
  for name in SYS Business WS GATAWAY DEVICE SQLConnPool; do
    [[ -f $home/log/$name.log ]] || continue
    echo "----- tail of $name.log"
    log_text "$name" | tail -n 40
  done
  for name in peer.out peer.err vantrel.err sim.err; do
    [[ -s $work/$name ]] || continue
    echo "----- tail of $name"
    tail -n 60 "$work/$name"
  done
}

cleanup() {
  local status=$?
  stop_process "$peer_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  if ((status != 0 || failed != 0)); then
    show_diagnostics >&2
  fi
  if [[ ${VANTREL_SOAK_KEEP:-0} == 1 ]]; then
    echo "soak: work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

die() { echo "soak: FAIL: $*" >&2; failed=1; exit 1; }



# ---- the platform
site_start_platform
meters=''
for i in "${!gateway_meters[@]}"; do
  meters+="{\"concentratorCode\":\"$gateway_id\",\"electricDeviceNum\":\"${gateway_meters[$i]}\",\"channelNum\":\"A$((i + 1))B$((i + 1))\",\"updateTime\":\"2024-01-0$((i + 1)) 00:00:00\",\"networkType\":2},"
done
meters+="{\"concentratorCode\":\"$gateway_id\",\"electricDeviceNum\":\"$error_meter\",\"channelNum\":\"A1B1\",\"updateTime\":\"2024-01-01 00:00:00\",\"networkType\":2},"
meters+="{\"concentratorCode\":\"\",\"electricDeviceNum\":\"$meter_4g\",\"channelNum\":\"\",\"updateTime\":\"2024-01-05 00:00:00\",\"networkType\":1}"
site_post /meters "[$meters]" | grep -q '"ok":true' || die "platform-sim refused the meter list"

# ---- the service, on two ports free at this moment (re-chosen if one is taken before it binds)
site_init_home "$prepose"
site_start_service
say "platform-sim on $sim_port (control $control_port), vantrel on $gateway_port (gateways) and $device_port (4G meters)"

# The device list must be in the registry before the 4G meter registers, or its report binds nothing.
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_wait_platform_link 30

# ---- the field
peer_args=(--gateway-port "$gateway_port" --device-port "$device_port" --gateway-serial "$gateway_serial"
           --gateway-id "$gateway_id" --meter-4g "$meter_4g" --max-seconds $((seconds + 600)))
for i in "${!gateway_meters[@]}"; do peer_args+=(--gateway-meter "${gateway_meters[$i]}:$i"); done
peer_args+=(--gateway-meter "$error_meter:0" --error-reply "$error_meter")
"$meter_peer" "${peer_args[@]}" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-$gateway_serial] ID[$gateway_id]" 30
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter_4g]" 30

# ---- the commands
run_id=$(date +%Y%m%d%H%M%S)
sent_file=$work/sent.tsv
: >"$sent_file"
send_failures=0
send_command() {  # send_command SEQ METER COMMAND EXTRA_JSON ROAD CODE MSG
  local seq=$1 meter=$2 command=$3 extra=$4 road=$5 code=$6 msg=$7 action reply
  # Every other command is queued behind the waiting ones ("SYN"), the rest jump the queue.
  if ((seq % 2 == 0)); then action=SYN-SOAK-$run_id-$(printf %06d "$seq")-$command; else action=SOAK-$run_id-$(printf %06d "$seq")-$command; fi
  reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"$command\"$extra}}") || reply=''
  if [[ $reply == *'"sent":1'* ]]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$action" "$command" "$meter" "$road" "$code" "$msg" >>"$sent_file"
  else
    send_failures=$((send_failures + 1))
    say "command $action not delivered to the service: $reply"
  fi
}

count_answered() {  # prints "ANSWERED SENT"
  site_post /state >"$work/state.json" && "$control" verify "$work/state.json" "$sent_file" --count-only
}

wait_answered() {  # wait_answered SECONDS: until every command sent has a reply
  local i answered total
  for ((i = 0; i < $1; i++)); do
    read -r answered total < <(count_answered) || true
    [[ ${answered:-0} == "${total:-x}" ]] && return 0
    sleep 1
  done
  return 1
}

# One command of the mix, chosen by its sequence number: 27 of every 40 go to meters behind the
# gateway, 12 to the 4G meter, one to an unknown meter; 4 of every 40 must end in a 401.
roads=(1100 1111 1000 0110)
send_mix() {  # send_mix SEQ
  local s=$1 gm=${gateway_meters[$(( ($1 / 10) % ${#gateway_meters[@]} ))]} road=${roads[$(( ($1 / 10) % 4 ))]}
  case $((s % 10)) in
    0) send_command "$s" "$gm" 0311 '' - 200 成功 ;;
    1) send_command "$s" "$meter_4g" 0811 ",\"road\":\"$road\",\"dataNum\":1" "$road" 200 成功 ;;
    2) send_command "$s" "$gm" 0811 ",\"road\":\"$road\",\"dataNum\":1" "$road" 200 成功 ;;
    3) send_command "$s" "$gm" 211C ',"road":1,"state":"1C"' - 200 成功 ;;
    4) send_command "$s" "$meter_4g" 0311 '' - 200 成功 ;;
    5) send_command "$s" "$gm" 6414 ",\"billNo\":\"$((20240000 + s))\",\"value\":$((s % 50)).25,\"type\":1" - 200 成功 ;;
    6) send_command "$s" "$gm" 221C ',"road":1' - 200 成功 ;;
    7) if (((s / 10) % 2 == 0)); then
         send_command "$s" "$meter_4g" 6414 ",\"billNo\":\"$s\",\"value\":10,\"type\":1" - 200 成功
       else
         send_command "$s" "$meter_4g" 211C ',"road":2,"state":"1C"' - 200 成功
       fi ;;
    8) send_command "$s" "$gm" 6614 ",\"deviceTime\":\"$(date '+%Y-%m-%d %H:%M:%S')\"" - 200 成功 ;;
    9) case $(( (s / 10) % 4 )) in
         0) send_command "$s" "$error_meter" 0511 '' - 401 '错误代码[01]' ;;
         1) send_command "$s" "$error_meter" 8A11 '' - 401 '错误代码[01]' ;;
         2) send_command "$s" "$unknown_meter" 0311 '' - 401 "未找到对应终端[$unknown_meter]" ;;
         3) send_command "$s" "$gm" 6618 '' - 401 '指令[6618]暂不支持' ;;
       esac ;;
  esac
}

# First one read per link, answered, before the clock starts: both links carry traffic end to end.
send_command 0 "${gateway_meters[0]}" 0311 '' - 200 成功
send_command 1 "$meter_4g" 0311 '' - 200 成功
wait_answered 60 || die "the first commands were not answered within 60 s"
say "links up; sending $rate commands per second for $seconds s"

total=$((seconds * rate))
start=$(now_us)
for ((n = 0; n < total; n++)); do
  due=$((start + n * 1000000 / rate))
  wait_us=$((due - $(now_us)))
  if ((wait_us > 0)); then sleep "$((wait_us / 1000000)).$(printf %06d $((wait_us % 1000000)))"; fi
  send_mix $((n + 2))
  kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended during the soak"
done
elapsed_us=$(($(now_us) - start))
say "sent $total commands in $((elapsed_us / 1000000)).$(printf %03d $((elapsed_us % 1000000 / 1000))) s; waiting for the last replies"
drain_start=$(now_us)
if wait_answered $((seconds > 60 ? seconds : 60)); then
  say "every command answered $((($(now_us) - drain_start) / 1000)) ms after the last one was sent"
else
  say "not every command was answered in time"
fi
sleep 2  # a duplicate reply would come right after the first
site_post /state >"$work/state.json"
verify_status=0
"$control" verify "$work/state.json" "$sent_file" || verify_status=$?

# ---- stop: SIGTERM, status 0 within a few seconds
stop_start=$(now_us)
kill -TERM "$svc_pid"
for _ in $(seq 100); do kill -0 "$svc_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$svc_pid" 2>/dev/null; then die "vantrel still running 10 s after SIGTERM"; fi
svc_status=0
wait "$svc_pid" || svc_status=$?
svc_pid=''
stop_ms=$((($(now_us) - stop_start) / 1000))
say "vantrel stopped in $stop_ms ms with status $svc_status"

stop_process "$peer_pid"
peer_pid=''
grep '^summary' "$work/peer.out" | sed 's/^/soak: peer /'

# ---- what the service did on its own, and what it logged as errors
say "service: $(log_text Business | grep -c '定时抄表 - 压入队列成功' || true) scheduled readings queued," \
    "$(log_text Business | grep -c '更新时钟 - 压入队列成功' || true) clock settings queued," \
    "$(log_text Business | grep -c '\[内部\]不转发WS数据' || true) own commands answered locally," \
    "$(log_text Business | grep -c '\[WS\]发送数据 - 成功' || true) texts sent on the WebSocket"
if command -v sqlite3 >/dev/null && [[ -f $home/config/vantrel.db ]]; then
  say "readings stored in t_b_device: $(sqlite3 "$home/config/vantrel.db" \
    "select count(*) from t_b_device where CollectJson is not null and CollectJson <> ''" 2>&1 || true)"
fi
# A meter reply with no command in flight, or a command given up for want of a reply, means a reply
# went astray (the service takes any reply as the answer to the command in flight on its link).
strays=$(log_text Business | grep -c -e '不转发数据' -e '转发失败' || true)
((strays == 0)) || { say "Business.log reports replies without a command, or commands without a reply:";
                     log_text Business | grep -e '不转发数据' -e '转发失败' | head -n 20; }
errors=$(log_text SYS | grep -E 'Err -|异常|失败' || true)
[[ -z $errors ]] || { say "SYS.log reports:"; echo "$errors" | head -n 20; }

# ---- the verdict
problems=()
((verify_status == 0)) || problems+=("commands not answered as expected")
((send_failures == 0)) || problems+=("$send_failures commands could not be handed to the service")
((svc_status == 0)) || problems+=("vantrel exited with status $svc_status after SIGTERM")
grep -q '^summary gw: connects=1 ' "$work/peer.out" || problems+=("the gateway link was lost and re-established")
grep -q '^summary 4g: connects=1 ' "$work/peer.out" || problems+=("the 4G meter's link was lost and re-established")
if grep '^summary \(gw\|4g\):' "$work/peer.out" | grep -qv 'unknown-meter=0 way-mismatch=0 id-mismatch=0 malformed=0$'; then
  problems+=("the peer received frames it could not accept (see its summary)")
fi
[[ -z $errors ]] || problems+=("SYS.log reports errors")
((strays == 0)) || problems+=("$strays replies or commands went astray (Business.log)")
for f in vantrel.err peer.err sim.err; do
  if grep -qE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer' "$work/$f"; then
    problems+=("sanitizer report in $f")
    grep -E -A20 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer' "$work/$f" | head -n 60 >&2
  fi
done
if ((${#problems[@]} > 0)); then
  printf 'soak: FAIL: %s\n' "${problems[@]}" >&2
  failed=1
  exit 1
fi
say "OK: $(wc -l <"$sent_file") commands, each answered once as expected, over $seconds s"
