#!/usr/bin/env bash
# A platform command's round trip while the device list is synchronised from a slow platform, on
# 127.0.0.1: platform-sim in load mode serves meter-sim's meters as the device list, the service
# (a temporary home, free ports, SQLite) stores them at its first start, meter-sim brings the field
# up, and one load run gives the round trips without a synchronisation. Then the service is
# restarted with platform-sim answering each device-list page --page-delay-ms late, so that its
# first synchronisation (at start) takes pages x delay, and a second load run of the same rate
# starts as soon as the links are up again and sends through the synchronisation and its reload.
# Prints both runs' lines, when the synchronisation's pages and its reload were logged, and where the
# second run's commands spent their time inside the service (bench/load-stages.py).
#
# Usage: slow-sync-run.sh BIN_DIR [options]
#   --vantrel PATH           the service to run (default BIN_DIR/vantrel; another build's, to compare)
#   --gateways G --meters-per-gateway M --meters-4g K   the field (default 100, 4, 600: 1,000 meters, 5 pages)
#   --page-delay-ms D        how late each device-list page is answered in the second start (default 4000)
#   --rate R                 commands a second of each run (default 20)
#   --seconds S              seconds the second run sends (default 25; the first sends 10)
# Environment: SLOW_SYNC_KEEP=1 keeps the work folder. Every wait is bounded; every process started
# is stopped on the way out.
set -euo pipefail
bin=$1
shift
vantrel=$bin/vantrel gateways=100 per_gateway=4 meters_4g=600 page_delay=4000 rate=20 seconds=25
while (($#)); do
  case $1 in
    --vantrel) vantrel=$2 ;;
    --gateways) gateways=$2 ;;
    --meters-per-gateway) per_gateway=$2 ;;
    --meters-4g) meters_4g=$2 ;;
    --page-delay-ms) page_delay=$2 ;;
    --rate) rate=$2 ;;
    --seconds) seconds=$2 ;;
    *) echo "slow-sync-run: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
links=$((gateways + meters_4g))
meters=$((gateways * per_gateway + meters_4g))

work=$(mktemp -d /tmp/vantrel-slowsync-XXXXXX)
home=$work/home
sim_pid='' svc_pid='' field_pid=''
say() { echo "slow-sync-run: $*"; }
die() { echo "slow-sync-run: FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../tests/service/service-test-lib.sh"

cleanup() {
  stop_process "$field_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  if [[ ${SLOW_SYNC_KEEP:-0} == 1 ]]; then echo "slow-sync-run: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

control() { curl -s --max-time 10 ${2:+--data-binary "$2"} "http://127.0.0.1:$control_port$1"; }
links_up() {  # meter-sim's last stats line: the links up
  grep '^stats ' "$work/field.out" | tail -n 1 | sed -n 's/.*links=\([0-9]*\)\/[0-9]*.*/\1/p'
}
# load_run SECONDS: one load run at $rate; prints its line.
load_run() {
  control /load "{\"rate\":$rate,\"seconds\":$1,\"drain\":30,\"order\":\"spread\"}" | grep -q '"ok":true' ||
    die "platform-sim refused the load run"
  local _
  for _ in $(seq $((($1 + 45) * 10))); do
    sleep 0.1
    control /load-result | grep -q '"running":false' && break
  done
  control /load-result | sed -n 's/.*"result":"\(.*\)"}$/\1/p'
}
# Business.log lines from line FROM on holding TEXT, with their times of day.
lines_from() { log_text Business | tail -n +$(($1 + 1)) | grep -F -- "$2" || true; }

say "field: $gateways gateways x $per_gateway meters + $meters_4g 4G meters = $links links, $meters meters;" \
  "$(((meters + 199) / 200)) pages of the device list; service $vantrel"
"$bin/meter-sim" --gateways "$gateways" --meters-per-gateway "$per_gateway" --meters-4g "$meters_4g" \
  --write-devices "$work/devices.json" >/dev/null || die "meter-sim could not write its device list"
site_launch_platform "$bin/platform-sim" --meters "$work/devices.json" --prepose P7002 \
  --load-rate "$rate" --load-seconds 10 --load-drain 30
"$vantrel" --home "$home" --init-home >/dev/null || die "vantrel --init-home failed"
site_set_ini WS Url "ws://127.0.0.1:$sim_port/ws"
site_set_ini PLAT URL "http://127.0.0.1:$sim_port"
site_set_ini PLAT SN P7002

# ---- first start: the list stored at once, the field up, the round trips without a synchronisation
site_start_service
wait_for_log Business "[HTTP]重载设备信息 - 成功" 120
"$bin/meter-sim" --gateways "$gateways" --meters-per-gateway "$per_gateway" --meters-4g "$meters_4g" \
  --gateway-port "$gateway_port" --device-port "$device_port" --quiet --stats-every 1 --connect-rate 2000 \
  --reconnect-limit 1000 --max-seconds 3600 >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
for _ in $(seq 600); do
  (($(links_up || echo 0) >= links)) && break
  sleep 0.1
done
(($(links_up || echo 0) >= links)) || die "not every link came up"
sleep 5  # the clock settings and readings of the start settle
say "without a synchronisation: $(load_run 10)"

# ---- second start: its synchronisation answered $page_delay ms a page
stop_process "$svc_pid"
svc_pid=''
control /page-delay "{\"ms\":$page_delay}" | grep -q '"ok":true' || die "platform-sim refused the page delay"
from=$(log_text Business | wc -l)
start=$(date +%s.%N)
site_start_service same
for _ in $(seq 300); do control /state | grep -q '"connections":[1-9]' && break; sleep 0.1; done
sleep 1  # meter-sim sees its links closed and connects again
for _ in $(seq 300); do
  (($(links_up || echo 0) >= links)) && break
  sleep 0.1
done
(($(lines_from "$from" "[HTTP]重载设备信息" | wc -l) == 0)) || die "the synchronisation ended before the run started"
say "links up again $(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }') s after the restart; the run starts"
line=$(load_run "$seconds")
say "through a synchronisation of $page_delay ms a page: $line"
lines_from "$from" "[HTTP]获取设备信息 - 成功 Page[" | sed 's/^/slow-sync-run:   /'
lines_from "$from" "[HTTP]解析设备信息 - 完成" | tail -n 1 | sed 's/^/slow-sync-run:   /'
lines_from "$from" "[HTTP]重载设备信息" | sed 's/^/slow-sync-run:   /'
# Where the second run's commands spent their time inside the service, from its own stamps
# (bench/load-stages.py), apart from the platform's side and the loopback.
for f in "$home"/log/Business_*.log.gz; do [[ -f $f ]] && zcat "$f" | iconv -f UTF-16LE -t UTF-8 | tr -d '\r'; done >"$work/business.txt"
log_text Business >>"$work/business.txt"
python3 "$(dirname "${BASH_SOURCE[0]}")/load-stages.py" "$work/business.txt" \
  "$(grep -o 'LOAD-[0-9]*-' "$work/business.txt" | tail -n 1)" | sed 's/^/slow-sync-run:   stage /'
