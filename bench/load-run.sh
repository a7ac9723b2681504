#!/usr/bin/env bash
# Load figures of the whole service on 127.0.0.1, with the machine's own limit measured in the same
# run. Starts platform-sim in load mode (serving meter-sim's meters as the device list), vantrel
# (a temporary home, free ports, SQLite, the log level as shipped) and meter-sim with the field
# asked for; waits until every link is up and the scheduled reading of every meter is stored
# (readings stored per second); then for each rate one load run of platform commands (round trip
# WebSocket out to WebSocket in, commands answered per second) with the service's CPU per frame it
# exchanged with the field; optionally one long run sampling the service's memory every 10 s; then
# the bare Asio server and client (bench/bare_links) on as many links, at the frame rate the service
# had and as fast as it goes. Prints a line per step, then the table rows for docs/performance.md.
#
# Usage: load-run.sh BIN_DIR BENCH_DIR [options]
#   --gateways G --meters-per-gateway M --meters-4g K   the field (default 1000, 4, 1000)
#   --rates "R1 R2 ..."      commands a second of each run (default "500 2000"); R:list sends to the
#                            meters in the list's order (a gateway's meters one after the other)
#                            instead of spread over the list; "burst" sends one command to every
#                            meter of the field, in list order, within 0.1 s
#   --run-seconds S          seconds each run sends (default 30)
#   --reply-delay-ms D       the simulated meters' reply time (default 0)
#   --long-seconds T         a long run of T seconds at --long-rate, memory sampled every 10 s
#   --long-rate R            (default: the first rate)
#   --bare-seconds S         seconds of each bare_links measurement (default 20; 0 leaves them out)
#   --metrics on|off         on: the [METRICS] endpoint on a free port, scraped once a second for
#                            the whole run as a Prometheus server would (default off)
#   --io-threads N           [LIMIT] iIoThreads of the service (default 0: twice the processors, plus one)
# Environment: LOAD_RUN_KEEP=1 keeps the work folder; LOAD_RUN_STAGES=1 prints, after each run, where
# the commands' time went inside the service (bench/load-stages.py on Business.log); LOAD_RUN_PERF=DIR
# records each run's CPU profile of the service (perf record, options LOAD_RUN_PERF_ARGS, default -g)
# into DIR/perf-RATE.data. Every wait is bounded; every process started
# is stopped on the way out.
set -euo pipefail
bin=$1 benchdir=$2
shift 2
gateways=1000 per_gateway=4 meters_4g=1000 rates="500 2000" run_seconds=30 reply_delay=0
long_seconds=0 long_rate='' bare_seconds=20 metrics=off io_threads=0
while (($#)); do
  case $1 in
    --gateways) gateways=$2 ;;
    --meters-per-gateway) per_gateway=$2 ;;
    --meters-4g) meters_4g=$2 ;;
    --rates) rates=$2 ;;
    --run-seconds) run_seconds=$2 ;;
    --reply-delay-ms) reply_delay=$2 ;;
    --long-seconds) long_seconds=$2 ;;
    --long-rate) long_rate=$2 ;;
    --bare-seconds) bare_seconds=$2 ;;
    --metrics) metrics=$2 ;;
    --io-threads) io_threads=$2 ;;
    *) echo "load-run: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ -z $long_rate ]] && long_rate=${rates%% *}
links=$((gateways + meters_4g))
meters=$((gateways * per_gateway + meters_4g))

work=$(mktemp -d /tmp/vantrel-load-XXXXXX)
home=$work/home
sim_pid='' svc_pid='' field_pid='' sampler_pid='' scraper_pid=''
say() { echo "load-run: $*"; }
die() { echo "load-run: FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../tests/service/service-test-lib.sh"

cleanup() {
  [[ -n $scraper_pid ]] && kill "$scraper_pid" 2>/dev/null && { wait "$scraper_pid" 2>/dev/null || true; }
  [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null && { wait "$sampler_pid" 2>/dev/null || true; }
  stop_process "$field_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  if [[ ${LOAD_RUN_KEEP:-0} == 1 ]]; then echo "load-run: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

control() { curl -s --max-time 10 ${2:+--data-binary "$2"} "http://127.0.0.1:$control_port$1"; }
# The service's CPU in seconds (user + system) and its resident set in kB, from /proc.
svc_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$svc_pid/stat"; }
proc_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"; }
svc_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$svc_pid/status"; }
# meter-sim's last stats line: "messages replies heartbeats links-up".
field_counts() {
  grep '^stats ' "$work/field.out" | tail -n 1 |
    sed -n 's/.*links=\([0-9]*\)\/[0-9]* messages=\([0-9]*\) replies=\([0-9]*\) .*heartbeats=\([0-9]*\) .*/\2 \3 \4 \1/p'
}
stored_readings() { sqlite3 "file:$home/config/vantrel.db?mode=ro" "SELECT count(*) FROM t_b_device WHERE collecttime IS NOT NULL" 2>/dev/null || echo 0; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\\n\", $2 }"; }

say "machine: $(nproc) cores; $(uptime | sed 's/.*load average/load average/')"
say "field: $gateways gateways x $per_gateway meters + $meters_4g 4G meters = $links links, $meters meters; reply delay $reply_delay ms"

# ---- the device list, the platform
first_rate=${rates%% *}
first_rate=${first_rate%%:*}
[[ $first_rate == burst ]] && first_rate=$((meters * 10))
"$bin/meter-sim" --gateways "$gateways" --meters-per-gateway "$per_gateway" --meters-4g "$meters_4g" \
  --write-devices "$work/devices.json" >/dev/null || die "meter-sim could not write its device list"
site_launch_platform "$bin/platform-sim" --meters "$work/devices.json" --prepose P7001 \
  --load-rate "$first_rate" --load-seconds "$run_seconds" --load-drain 15

# ---- the service
"$bin/vantrel" --home "$home" --init-home >/dev/null || die "vantrel --init-home failed"
site_set_ini WS Url "ws://127.0.0.1:$sim_port/ws"
site_set_ini PLAT URL "http://127.0.0.1:$sim_port"
site_set_ini PLAT SN P7001
site_set_ini LIMIT iIoThreads "$io_threads"
if [[ $metrics == on ]]; then
  read -r metrics_port < <(free_ports 1) || die "no free port"
  site_set_ini METRICS Port "$metrics_port"
fi
vantrel=$bin/vantrel
site_start_service  # on two free ports, chosen again when one is taken before the service binds it
if [[ $metrics == on ]]; then
  # A scrape a second, each bounded, until the cleanup ends the loop; the last scrape is kept.
  (while sleep 1; do curl -sS --max-time 2 "http://127.0.0.1:$metrics_port/metrics" >"$work/scrape.txt" 2>/dev/null || true; done) &
  scraper_pid=$!
  say "metrics on: 127.0.0.1:$metrics_port scraped every second"
fi
wait_for_log Business "[HTTP]重载设备信息 - 成功" 120
for _ in $(seq 300); do control /load-result | grep -q running && control /state | grep -q '"connections":[1-9]' && break; sleep 0.1; done
control /state | grep -q '"connections":[1-9]' || die "the service's WebSocket did not connect"
rss_idle=$(svc_rss)
say "vantrel up (RSS $rss_idle kB before the field)"

# ---- the field, the scheduled readings
(
  while kill -0 "$svc_pid" 2>/dev/null; do
    echo "$(date +%s) $(svc_cpu) $(svc_rss)" >>"$work/samples"
    sleep 10
  done
) &
sampler_pid=$!
field_start=$(now)
cpu_field_start=$(svc_cpu)
"$bin/meter-sim" --gateways "$gateways" --meters-per-gateway "$per_gateway" --meters-4g "$meters_4g" \
  --gateway-port "$gateway_port" --device-port "$device_port" --reply-delay-ms "$reply_delay" --quiet \
  --stats-every 1 --connect-rate 2000 --max-seconds 7200 >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
up_at='' first_reading='' all_read=''
for _ in $(seq 1800); do  # at most 180 s
  kill -0 "$field_pid" 2>/dev/null || die "meter-sim ended: $(tail -n 3 "$work/field.err")"
  read -r _ _ _ up < <(field_counts) || true
  [[ -z $up_at && ${up:-0} -ge $links ]] && up_at=$(now)
  if [[ -z $all_read ]]; then
    stored=$(stored_readings)
    [[ -z $first_reading && $stored -gt 0 ]] && first_reading=$(now)
    ((stored >= meters)) && all_read=$(now)
  fi
  [[ -n $all_read && -n $up_at ]] && break
  sleep 0.1
done
[[ -n $up_at ]] || die "not every link came up: $(field_counts)"
[[ -n $all_read ]] || die "not every meter's reading was stored within 180 s ($(stored_readings) of $meters)"
read_seconds=$(calc '%.2f' "$all_read - $first_reading")
say "all $links links up after $(calc '%.1f' "$up_at - $field_start") s; $meters readings stored in $read_seconds s after the first"
sleep 5  # the clock settings and the last replies of the start settle
read -r m0 r0 _ _ < <(field_counts)
t0=$(now) cpu0=$(svc_cpu)
sleep 20
read -r m1 r1 _ _ < <(field_counts)
say "idle with every link up: service CPU $(calc '%.2f' "$(svc_cpu) - $cpu0") s in $(calc '%.1f' "$(now) - $t0") s," \
  "$((m1 - m0 + r1 - r0)) frames with the field (heartbeats), RSS $(svc_rss) kB"

# ---- the load runs
results=() frame_rates=()
business_text() {  # Business.log with its rolled parts, oldest first, as UTF-8 lines
  local f
  for f in "$home"/log/Business_*.log.gz; do [[ -f $f ]] && zcat "$f" | iconv -f UTF-16LE -t UTF-8 | tr -d '\r'; done
  log_text Business
}
load_run() {  # load_run RATE[:list] SECONDS: one run; appends its row to results
  local rate=${1%%:*} order=spread seconds=$2 t0 t1 cpu0 cpu1 rss0 rss1 m0 r0 m1 r1 line
  # A burst: every meter once, the commands of a gateway's meters one after the other, in 0.1 s.
  local count=0
  [[ $1 == burst ]] && { rate=$((meters * 10)); seconds=0.2; count=$meters; }
  read -r m0 r0 _ _ < <(field_counts)
  t0=$(now) cpu0=$(svc_cpu) rss0=$(svc_rss)
  local sim0 field0 sim1 field1
  sim0=$(proc_cpu "$sim_pid") field0=$(proc_cpu "$field_pid")
  [[ $1 == *:list || $1 == burst ]] && order=list
  local perf_pid=''
  if [[ -n ${LOAD_RUN_PERF:-} ]]; then
    mkdir -p "$LOAD_RUN_PERF"
    perf record -q ${LOAD_RUN_PERF_ARGS:--g} -p "$svc_pid" -o "$LOAD_RUN_PERF/perf-${1//:/-}.data" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  control /load "{\"rate\":$rate,\"seconds\":$seconds,\"drain\":15,\"order\":\"$order\",\"count\":$count}" | grep -q '"ok":true' || die "platform-sim refused the load run"
  for _ in $(seq $(((${seconds%.*} + 30) * 10))); do
    sleep 0.1
    control /load-result | grep -q '"running":false' && break
  done
  [[ -n $perf_pid ]] && { wait "$perf_pid" || true; }
  line=$(control /load-result | sed -n 's/.*"result":"\(.*\)"}$/\1/p')
  [[ $line == *"round trip"* ]] || die "no result for the run at $rate/s: $line"
  # The counters of the sending part only: the drain adds little (a few replies and heartbeats).
  t1=$(now) cpu1=$(svc_cpu) rss1=$(svc_rss)
  sim1=$(proc_cpu "$sim_pid") field1=$(proc_cpu "$field_pid")
  read -r m1 r1 _ _ < <(field_counts)
  local frames=$((m1 - m0 + r1 - r0)) wall cpu
  wall=$(calc '%.2f' "$t1 - $t0")
  cpu=$(calc '%.2f' "$cpu1 - $cpu0")
  say "$line"
  say "  service: CPU $cpu s in $wall s ($(calc '%.0f' "100 * $cpu / $wall") % of one core), frames with the field $frames" \
    "($(calc '%.0f' "$frames / $wall")/s), $(calc '%.1f' "$cpu * 1000000 / ($frames > 0 ? $frames : 1)") us CPU per frame, RSS $rss0 -> $rss1 kB"
  say "  beside it: platform-sim CPU $(calc '%.2f' "$sim1 - $sim0") s, meter-sim CPU $(calc '%.2f' "$field1 - $field0") s;" \
    "$(uptime | sed 's/.*load average/load average/')"
  results+=("$1|$line|$cpu|$wall|$frames|$rss1")
  if [[ ${LOAD_RUN_STAGES:-0} == 1 ]]; then
    business_text >"$work/business.txt"
    python3 "$(dirname "${BASH_SOURCE[0]}")/load-stages.py" "$work/business.txt" \
      "$(grep -o 'LOAD-[0-9]*-' "$work/business.txt" | tail -n 1)" | sed 's/^/load-run:   stage /'
  fi
  frame_rates+=("$(calc '%.0f' "$frames / $wall")")
}
for rate in $rates; do load_run "$rate" "$run_seconds"; done
say "machine after the runs: $(uptime | sed 's/.*load average/load average/')"

if ((long_seconds > 0)); then
  say "long run: $long_rate commands/s for $long_seconds s, memory sampled every 10 s"
  long_from=$(date +%s)
  load_run "$long_rate" "$long_seconds"
  awk -v from="$long_from" '$1 >= from { n++; if (n == 1) first = $3; last = $3; if ($3 > max) max = $3; if (min == "" || $3 < min) min = $3 }
    END { printf "load-run: RSS over the long run (%d samples): first %d kB, last %d kB, min %d kB, max %d kB\n", n, first, last, min, max }' "$work/samples"
  awk -v from="$long_from" '$1 >= from { printf "%s ", $3 } END { print "" }' "$work/samples" | sed 's/^/load-run: RSS samples kB: /'
fi

# ---- the machine's own limit on as many links, in the same run (the service stopped first)
stop_process "$field_pid"
field_pid=''
grep -E '^summary (gw|4g)' "$work/field.out" | sed 's/^/load-run: meter-sim /' || true
grep -e 'giving up' -e 'MISMATCH:' "$work/field.out" | head -n 3 || true
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=''
if [[ -n $scraper_pid ]]; then
  kill "$scraper_pid" 2>/dev/null || true
  wait "$scraper_pid" 2>/dev/null || true
  scraper_pid=''
  say "last scrape: $(grep -c '^vantrel_' "$work/scrape.txt" 2>/dev/null || echo 0) samples; $(grep -E '^vantrel_commands_answered_total|^vantrel_command_round_trip_seconds_count' "$work/scrape.txt" 2>/dev/null | tr '\n' ' ')"
fi
stop_process "$svc_pid"
svc_pid=''
say "machine before the bare runs: $(uptime | sed 's/.*load average/load average/')"
bare_per_frame=()
((bare_seconds > 0)) || frame_rates=()
for fr in "${frame_rates[@]}"; do  # at each run's frame rate (a poll is two frames)
  "$benchdir/bare_links" --links "$links" --seconds "$bare_seconds" --polls-per-second "$(((fr + 1) / 2))" >"$work/bare.out"
  sed 's/^/load-run: /' "$work/bare.out"
  bare_per_frame+=("$(sed -n 's/^bare_links server .* us_per_frame \([0-9.]*\)$/\1/p' "$work/bare.out")")
done
((bare_seconds > 0)) && "$benchdir/bare_links" --links "$links" --seconds "$bare_seconds" | sed 's/^/load-run: /'
say "machine at the end: $(uptime | sed 's/.*load average/load average/')"

# The rows for docs/performance.md: rate | answered | round trip | CPU | per frame | bare | ratio.
echo "| commands/s sent | answered / sent | round trip p50 / p99 / max | service CPU | per frame | bare server per frame, same rate | ratio |"
echo "|---|---|---|---|---|---|---|"
for i in "${!results[@]}"; do
  IFS='|' read -r rate line cpu wall frames _ <<<"${results[$i]}"
  sent=$(sed -n 's/.*sent \([0-9]*\),.*/\1/p' <<<"$line")
  answered=$(sed -n 's/.*answered \([0-9]*\) (.*/\1/p' <<<"$line")
  trip=$(sed -n 's/.*p50 \([0-9.]*\) p99 \([0-9.]*\) max \([0-9.]*\)$/\1 \/ \2 \/ \3 ms/p' <<<"$line")
  per=$(calc '%.1f' "$cpu * 1000000 / ($frames > 0 ? $frames : 1)")
  bare=${bare_per_frame[$i]:-0}
  if [[ -n ${bare_per_frame[$i]:-} ]]; then
    bare_cells="$bare µs | $(calc '%.1f' "$per / ($bare > 0 ? $bare : 1)")×"
  else
    bare_cells="– | –"  # --bare-seconds 0
  fi
  echo "| $rate | $answered / $sent | $trip | $(calc '%.0f' "100 * $cpu / $wall") % of a core | $per µs | $bare_cells |"
done
