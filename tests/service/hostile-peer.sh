#!/usr/bin/env bash
# Hostile peers against the real vantrel on 127.0.0.1, in a temporary home folder:
#   1. 200 MiB of junk on one gateway connection;
#   2. 200 MiB of junk with 2,000 meter clock replies spread among it on one device connection.
# While both stay connected the service's resident memory (VmRSS) must stay within a few MiB of
# what it was before, no connection may be dropped (junk alone never fills a ring), and every
# reply must be cut out of the junk and reach the check of the link it came on: the device
# connection never registered, so each is refused unread (counted in the metrics endpoint's
# vantrel_meter_replies_refused_total, the first three written in full to Business.log, the rest
# only counted). Closing both connections must give the rings back (memory still flat, both disconnects
# logged), and the service must stop with status 0 on SIGTERM.
#
# Usage: hostile-peer.sh VANTREL HOSTILE_PEER
# Environment: VANTREL_HOSTILE_MB (200), VANTREL_HOSTILE_FRAMES (2000), VANTREL_HOSTILE_RSS_KB
# (growth allowed, 8192), VANTREL_HOSTILE_RSS_PER_THREAD_KB (growth allowed besides per I/O thread of
# the service, none by default), VANTREL_HOSTILE_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1
hostile=$2
megabytes=${VANTREL_HOSTILE_MB:-200}
frames=${VANTREL_HOSTILE_FRAMES:-2000}
allowed_kb=${VANTREL_HOSTILE_RSS_KB:-8192}
# The sanitizers' allocators keep caches per thread, and each of the service's I/O threads (2 × cores
# + 1 per port) takes its share of the junk: their growth is allowed per thread on top.
if [[ -n ${VANTREL_HOSTILE_RSS_PER_THREAD_KB:-} ]]; then
  io_threads=$((2 * (2 * $(getconf _NPROCESSORS_ONLN) + 1)))
  allowed_kb=$((allowed_kb + io_threads * VANTREL_HOSTILE_RSS_PER_THREAD_KB))
fi

command -v curl >/dev/null || { echo "hostile-peer: FAIL: curl is not installed (scripts/bootstrap test installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/vantrel-hostile-XXXXXX)
home=$work/home
svc_pid='' peer1_pid='' peer2_pid=''
failed=0

say() { echo "hostile-peer: $*"; }
# log_text, stop_process, wait_for_log
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"
count_in_log() { log_text "$1" | grep -cF -- "$2" || true; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$svc_pid/status"; }

cleanup() {
  local status=$?
  exec 7>&- 8>&- 2>/dev/null || true
  stop_process "$peer1_pid"
  stop_process "$peer2_pid"
  stop_process "$svc_pid"
  if ((status != 0 || failed != 0)); then
    for name in SYS DEVICE GATAWAY; do
      echo "----- tail of $name.log"
      log_text "$name" | tail -n 20
    done
    for name in peer1.err peer2.err vantrel.err; do
      [[ -s $work/$name ]] && { echo "----- $name"; tail -n 20 "$work/$name"; }
    done
  fi >&2
  if [[ ${VANTREL_HOSTILE_KEEP:-0} == 1 ]]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

die() { echo "hostile-peer: FAIL: $*" >&2; failed=1; exit 1; }

wait_until() {  # wait_until SECONDS DESCRIPTION COMMAND...: polls every 0.1 s
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended while waiting for $what"
    sleep 0.1
  done
  die "no $what within $seconds s"
}
log_has() { log_text "$1" | grep -qF -- "$2"; }
log_count_is() { [[ $(count_in_log "$1" "$2") -ge $3 ]]; }
peer_sent() { grep -q '^sent ' "$work/$1.out" 2>/dev/null; }
# The device port's count of refused replies, read from the metrics endpoint (empty: no answer).
refused_replies() {
  curl -sS --max-time 5 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null |
    awk '$1 == "vantrel_meter_replies_refused_total{port=\"device\"}" { print $2 }'
}
refused_is() { [[ $(refused_replies) == "$1" ]]; }


check_rss() {  # check_rss WHEN
  local now
  now=$(rss_kb)
  say "$1: VmRSS $now kB (start $rss_start kB)"
  ((now - rss_start <= allowed_kb)) || die "$1: resident memory grew by $((now - rss_start)) kB (allowed $allowed_kb)"
}

"$vantrel" --home "$home" --init-home >/dev/null || die "vantrel --init-home failed"
# Nothing answers on the platform's addresses: the service keeps trying, which costs nothing here.
site_set_ini WS Url "ws://127.0.0.1:9/ws"
site_set_ini PLAT URL "http://127.0.0.1:9"
for attempt in 1 2 3 4 5; do
  read -r gateway_port device_port metrics_port < <(free_ports 3) || die "no free ports"
  site_set_ini PORT iSockPort_Gateway "$gateway_port"
  site_set_ini PORT iSockPort_Device "$device_port"
  site_set_ini METRICS Port "$metrics_port"
  "$vantrel" --home "$home" >"$work/vantrel.out" 2>"$work/vantrel.err" &
  svc_pid=$!
  wait_until 60 "gateway port outcome" log_has SYS "TCP端口[$gateway_port]-开启"
  wait_until 60 "device port outcome" log_has SYS "TCP端口[$device_port]-开启"
  if ! log_text SYS | grep -qF -e "TCP端口[$gateway_port]-开启失败" -e "TCP端口[$device_port]-开启失败"; then break; fi
  ((attempt < 5)) || die "the service could not open its ports five times"
  stop_process "$svc_pid"
  rm -rf "$home/log"
done
sleep 2  # let the start-up settle before the reference measurement
rss_start=$(rss_kb)
say "vantrel on $gateway_port (gateways) and $device_port (meters), VmRSS $rss_start kB"

# 1. Junk alone, on a gateway connection, kept open.
coproc_in1=$work/peer1.in
mkfifo "$coproc_in1"
"$hostile" --port "$gateway_port" --megabytes "$megabytes" --hold <"$coproc_in1" >"$work/peer1.out" 2>"$work/peer1.err" &
peer1_pid=$!
exec 7>"$coproc_in1"
wait_until 40 "end of peer 1's junk" peer_sent peer1
check_rss "after $megabytes MiB of junk on one connection"

# 2. Junk with meter replies, on a device connection, kept open.
coproc_in2=$work/peer2.in
mkfifo "$coproc_in2"
"$hostile" --port "$device_port" --megabytes "$megabytes" --frames "$frames" --hold <"$coproc_in2" \
  >"$work/peer2.out" 2>"$work/peer2.err" &
peer2_pid=$!
exec 8>"$coproc_in2"
wait_until 40 "end of peer 2's junk" peer_sent peer2
read -r _ _ sent_frames <"$work/peer2.out"
[[ $sent_frames == "$frames" ]] || die "peer 2 sent $sent_frames replies, not $frames"
wait_until 30 "$frames refused replies" refused_is "$frames"
sleep 0.5
got=$(refused_replies)
[[ $got == "$frames" ]] || die "$got replies refused, $frames sent"
got=$(log_text Business | grep -F -- '[TCP]应答不在该表链路 - 丢弃 - 收到于设备端口' | grep -cF '表号[' || true)
[[ $got == 3 ]] || die "$got refused replies written in full to Business.log, not the first 3"
check_rss "after $megabytes MiB of junk with $frames replies on another"
[[ $(count_in_log SYS "超过上限") == 0 ]] || die "a connection was dropped: $(log_text SYS | grep -F 超过上限)"
kill -0 "$peer1_pid" 2>/dev/null && kill -0 "$peer2_pid" 2>/dev/null || die "a peer ended before it was told to"

# 3. Closing both gives the rings back.
exec 7>&- 8>&-
end_within "$peer1_pid" 30 "peer 1 after its input closed"
((ended_status == 0)) || die "peer 1 failed"
end_within "$peer2_pid" 30 "peer 2 after its input closed"
((ended_status == 0)) || die "peer 2 failed"
peer1_pid='' peer2_pid=''
wait_until 10 "the gateway disconnect" log_has GATAWAY "已断开"
wait_until 10 "the device disconnect" log_has DEVICE "已断开"
check_rss "after both connections closed"

kill -TERM "$svc_pid"
end_within "$svc_pid" 30 "vantrel after SIGTERM"
status=$ended_status
svc_pid=''
[[ $status -eq 0 ]] || die "exit status $status after SIGTERM"
say "OK"
