#!/usr/bin/env bash
# The byte bounds of the real service, with low bounds set in Config.INI, on 127.0.0.1 (platform-sim
# as the platform, meter-sim as 4G meters that never answer):
#   1. a command whose data is over [LIMIT] iCmdDataMaxKB is answered 401 "[data]过长[…]";
#   2. 80 commands of 300 KB of data each for one silent meter (24 MB): past [LIMIT] iLinkQueueMaxKB
#      each is answered as not queued ("[指令入队]-失败"), and the service's resident memory
#      (VmRSS) stays within that bound plus a few MB (without the byte bound it grew by 49 MB);
#   3. commands with an action of 200 KB for ten silent meters, the platform gone before their
#      answers come: the replies held stay within [WS] iHoldMaxMB (the oldest dropped, each with
#      its line); SIGTERM keeps them in the home folder, a start takes them over, and once the
#      platform is back every kept reply arrives, once, and no dropped one does.
#
# Usage: byte-bounds.sh VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL
# Environment: VANTREL_BYTES_RSS_KB (growth allowed beside the link's bound, 12288),
# VANTREL_E2E_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1 platform_sim=$2 meter_sim=$3 control=$4
allowed_kb=${VANTREL_BYTES_RSS_KB:-12288}
work=$(mktemp -d /tmp/vantrel-bytes-XXXXXX)
home=$work/home
prepose=P7400
data_meter=981234567801
reply_meters=(981234567810 981234567811 981234567812 981234567813 981234567814 981234567815 981234567816
              981234567817 981234567818 981234567819)
link_kb=1024 hold_mb=1 data_kb=512
sim_pid='' svc_pid='' field_pid=''
failed=0

say() { echo "byte-bounds: $*"; }
die() { echo "byte-bounds: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$svc_pid/status"; }

trap 'site_cleanup $? byte-bounds SYS WS -- vantrel.err sim.err field.err' EXIT

# How many texts platform-sim received that contain TEXT (as /state writes it: quotes escaped).
received_with() {
  site_post /state | grep -oF -- "$1" | wc -l || true
}
# until COUNT SECONDS WHAT COMMAND...: until COMMAND prints at least COUNT.
until_count() {
  local count=$1 seconds=$2 what=$3 i n=0
  shift 3
  for ((i = 0; i < seconds * 10; i++)); do
    n=$("$@")
    ((n >= count)) && return 0
    kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended while waiting for $what"
    sleep 0.1
  done
  die "$what: $n of $count within $seconds s"
}
# Through the rolled files too: the large commands' lines roll Business.log on the way.
log_count() { all_log_text "$1" | grep -cF -- "$2" || true; }

# ---- the platform with eleven 4G meters, the service with low bounds, the meters that never answer
site_start_platform
records=''
for m in "$data_meter" "${reply_meters[@]}"; do
  records+="${records:+,}{\"concentratorCode\":\"\",\"electricDeviceNum\":\"$m\",\"channelNum\":\"\",\"updateTime\":\"2024-01-01 00:00:00\",\"networkType\":1}"
done
site_post /meters "[$records]" | grep -q '"ok":true' || die "platform-sim refused the meter list"
site_init_home "$prepose"
site_set_ini LIMIT iCmdDataMaxKB "$data_kb"
site_set_ini LIMIT iLinkQueueMaxKB "$link_kb"
site_set_ini WS iHoldMaxMB "$hold_mb"
site_start_service
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_wait_platform_link 30
field_args=()
for m in "$data_meter" "${reply_meters[@]}"; do field_args+=(--meter-4g "$m" --silent "$m"); done
"$meter_sim" --gateway-port 0 --device-port "$device_port" "${field_args[@]}" --max-seconds 600 --quiet \
  >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
for m in "$data_meter" "${reply_meters[@]}"; do wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$m]" 30; done
say "service on $gateway_port/$device_port, platform on $sim_port, 11 silent meters registered"

# ---- 1. data over the intake's bound
fill() {  # fill TEMPLATE COUNT TIMES: platform-sim sends TEMPLATE TIMES times, @FILL@ as COUNT x's
  site_post /send-filled "{\"template\":$(printf '%s' "$1" | sed 's/"/\\"/g; s/^/"/; s/$/"/'),\"count\":$2,\"times\":$3}" >/dev/null
}
fill "{\"action\":\"BYTES-TOO-LARGE-DATA-0001\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$data_meter\",\"command\":\"0311\",\"pad\":\"@FILL@\"}}" \
  $(((data_kb + 1) * 1024)) 1
until_count 1 20 "the answer to data over the bound" received_with '\"action\":\"BYTES-TOO-LARGE-DATA-0001\",\"code\":401,\"msg\":\"[data]过长['
say "data over ${data_kb} KiB answered 401"

# ---- 2. large data for a silent meter: refused past the link's byte bound, memory within it
sleep 1
rss_start=$(rss_kb)
fill "{\"action\":\"BYTES-LARGE-DATA-@N@-0000000000\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$data_meter\",\"command\":\"0311\",\"pad\":\"@FILL@\"}}" \
  $((300 * 1024)) 80
# At most a command or two fit the link's bound at a time (each is held as its text and its parsed
# string, about 800 KB); the rest is refused at once, and the one in flight is given up in 3.5 s,
# which makes room for the next. So every one of the 80 is answered, refused or given up, and how
# many fit depends on how fast the intake takes them: a few on a quick machine, some more under a
# sanitizer or on a loaded one (74 refused of 80 seen under ASan on two busy processors).
until_count 80 120 "the answers to the large commands" received_with '\"action\":\"BYTES-LARGE-DATA-'
refused=$(received_with '\"code\":401,\"msg\":\"[指令入队]-失败\"')
((refused >= 60)) || die "only $refused of the 80 large commands were refused at the link's bound"
until_count 1 20 "the full queue's line" log_count SYS "TCmdQueue.CmdAdd - 队列已满[$((link_kb * 1024))字节]"
sleep 1
rss_now=$(rss_kb)
say "$refused of the 80 large commands refused at the link's bound; VmRSS $rss_start kB before the 24 MB of commands, $rss_now kB after"
((rss_now - rss_start <= link_kb + allowed_kb)) ||
  die "resident memory grew by $((rss_now - rss_start)) kB (allowed: the link's $link_kb kB and $allowed_kb kB)"

# ---- 3. large replies held while the platform is away, kept at a stop, taken over at the start
# The silent meters' own reads are given up and their links cut every few seconds, and meter-sim
# connects them again at once: the ten commands go out when every link is up again (a command for a
# meter between two links is answered "连接已断开" and never queued), a moment after the last
# connection so that its registration has arrived, seconds before the next cut.
links_up() {
  local text
  text=$(all_log_text DEVICE)
  echo $(($(grep -c '已连接' <<<"$text" || true) - $(grep -c '已断开' <<<"$text" || true)))
}
until_count $((${#reply_meters[@]} + 1)) 20 "the silent meters' links up" links_up
sleep 0.2
site_post /reset >/dev/null
big=$((200 * 1024))
fill "{\"action\":\"BYTES-REPLY-@N@-@FILL@\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"98123456781@N@\",\"command\":\"0311\"}}" \
  "$big" 10
until_count 10 20 "the ten commands queued" log_count Business "[WS][设备]压入队列 - 编号[BYTES-REPLY-"
stop_process "$sim_pid"
sim_pid=''
say "platform gone; waiting for the ten answers of the silent meters"
until_count 10 40 "the ten answers queued" log_count Business "[WS]写入发送队列 - 成功 - {\"action\":\"BYTES-REPLY-"
site_stop_service
# Counted once the stop has written every line.
dropped=$(log_count SYS "[WS]发送数据 - 丢弃 - 超出保留字节[$((hold_mb * 1024 * 1024))] - {\"action\":\"BYTES-REPLY-")
((dropped >= 1 && dropped <= 9)) || die "$dropped of the ten replies dropped at the byte bound (expected some, not all)"
file=$home/WSSendQueue.jsonl
[[ -s $file ]] || die "no kept replies after the stop"
# Small answers of the first meter's last commands may wait beside them.
kept=$(grep -c 'BYTES-REPLY-' "$file" || true)
size=$(stat -c %s "$file")
((kept == 10 - dropped)) || die "$kept replies kept, $dropped dropped, of ten"
((size <= hold_mb * 1024 * 1024 + 64 * 1024)) || die "the kept file has $size bytes, the held replies were bound to $hold_mb MiB"
say "$dropped replies dropped at the $hold_mb MiB bound, $kept kept in $size bytes"
mapfile -t kept_actions < <(grep -o 'BYTES-REPLY-[0-9]-' "$file")
((${#kept_actions[@]} == kept)) || die "the kept file names ${#kept_actions[@]} replies, not $kept"

site_start_service same
wait_for_log SYS "[WS]发送队列 - 恢复 - " 30
"$platform_sim" --port "$sim_port" --control-port "$control_port" >"$work/sim2.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^platform-sim listening on' "$work/sim2.out" && break; sleep 0.1; done
site_post /heartbeat '{"code":200,"msg":"成功"}' >/dev/null || die "platform-sim did not come back"
until_count "$kept" 60 "the kept replies at the platform" received_with '\"action\":\"BYTES-REPLY-'
sleep 1
for a in "${kept_actions[@]}"; do
  n=$(received_with "\\\"action\\\":\\\"$a")
  ((n == 1)) || die "the kept reply $a arrived $n times"
done
n=$(received_with '\"action\":\"BYTES-REPLY-')
((n == kept)) || die "$n replies arrived, $kept were kept"
say "every kept reply arrived once, no dropped one"
site_stop_service
say "OK"
