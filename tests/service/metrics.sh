#!/usr/bin/env bash
# The metrics endpoint and the health check of the real service, checked with the real tools. The
# real vantrel runs on a temporary home folder against a MariaDB server of its own
# (scripts/test-mariadb), with platform-sim as the platform and meter-sim as a gateway carrying two
# meters and a 4G meter, all on 127.0.0.1, [METRICS] on a free port:
#   1. a scrape passes `promtool check metrics`; after commands for every meter the link, command
#      and reading series have moved (links up on both ports, answers with code 200, round trips,
#      readings stored);
#   2. a real Prometheus server (a child on loopback with a temporary data folder) scrapes the
#      service, and its HTTP API gives the gateway port's link count and the command counter;
#   3. /healthz answers 200 "ok" while healthy, 503 naming the database while the server is frozen
#      (SIGSTOP), and 200 again once it is thawed; the platform link is reported in both.
# Exits 77 (skipped) when MariaDB's programs or Prometheus are not installed.
#
# Usage: metrics.sh VANTREL PLATFORM_SIM METER_PEER SOAK_CONTROL [TEST_MARIADB_SCRIPT]
# Environment: VANTREL_METRICS_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1
platform_sim=$2
meter_peer=$3
control=$4
test_mariadb=${5:-$(dirname "$0")/../../scripts/test-mariadb}

for program in mariadbd mariadb mariadb-install-db mariadb-admin prometheus promtool curl; do
  command -v "$program" >/dev/null || { echo "metrics: SKIP: $program is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/vantrel-metrics-XXXXXX)
home=$work/home
dbdir=$work/mariadb
prepose=P7003
gateway_serial=METR0001
gateway_id=0A1B3D
gateway_meters=(000000000301 000000000302)  # on A1B1, A2B2
meter_4g=981234567893
all_meters=("${gateway_meters[@]}" "$meter_4g")
sim_pid='' svc_pid='' peer_pid='' db_pid='' prom_pid=''
failed=0

say() { echo "metrics: $*"; }
# log_text, stop_process, wait_for_log and the site helpers
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  [[ -n $db_pid ]] && kill -CONT "$db_pid" 2>/dev/null || true  # never leave the server frozen
  stop_process "$prom_pid"
  stop_process "$peer_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  "$test_mariadb" stop "$dbdir" >/dev/null 2>&1 || true
  if ((status != 0 || failed != 0)); then
    print_tails SYS Business -- vantrel.err peer.err sim.err prometheus.err promtool.out
  fi
  if [[ ${VANTREL_METRICS_KEEP:-0} == 1 ]]; then echo "metrics: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

die() { echo "metrics: FAIL: $*" >&2; failed=1; exit 1; }

scrape() { curl -sS --max-time 5 "http://127.0.0.1:$metrics_port/metrics"; }
# value NAME_WITH_LABELS FILE: the sample's value in a scrape (empty when absent)
value() { awk -v series="$1" '$1 == series { print $2 }' "$2"; }
# health: the status code and body of /healthz, as "CODE BODY-ON-ONE-LINE"
health() {
  local body code
  body=$(curl -sS --max-time 5 -w '\n%{http_code}' "http://127.0.0.1:$metrics_port/healthz") || { echo "000"; return; }
  code=${body##*$'\n'}
  echo "$code ${body%$'\n'*}" | tr '\n' '|'
}
wait_health() {  # wait_health CODE TEXT SECONDS
  local i h
  for ((i = 0; i < $3 * 5; i++)); do
    h=$(health)
    [[ $h == "$1 "* && $h == *"$2"* ]] && { say "healthz: $h"; return 0; }
    sleep 0.2
  done
  die "/healthz did not answer $1 with '$2' within $3 s (last: $h)"
}

# ---- the database, the platform and the service
"$test_mariadb" start "$dbdir" >"$work/mariadb.out" 2>&1 || { cat "$work/mariadb.out" >&2; die "the test MariaDB did not start"; }
db_pid=$(cat "$dbdir/pid")
db_port=$(cat "$dbdir/port")

site_start_platform
meters=''
for i in "${!gateway_meters[@]}"; do
  meters+="{\"concentratorCode\":\"$gateway_id\",\"electricDeviceNum\":\"${gateway_meters[$i]}\",\"channelNum\":\"A$((i + 1))B$((i + 1))\",\"updateTime\":\"2024-01-0$((i + 1)) 00:00:00\",\"networkType\":2},"
done
meters+="{\"concentratorCode\":\"\",\"electricDeviceNum\":\"$meter_4g\",\"channelNum\":\"\",\"updateTime\":\"2024-01-05 00:00:00\",\"networkType\":1}"
site_post /meters "[$meters]" | grep -q '"ok":true' || die "platform-sim refused the meter list"

site_init_home "$prepose"
read -r metrics_port prom_port < <(free_ports 2) || die "no free ports"
site_set_ini METRICS Port "$metrics_port"
site_use_mariadb "$db_port" vantrel_test 1000
site_start_service
wait_for_log SYS "[METRICS]监听 - 127.0.0.1:$metrics_port" 10
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_wait_platform_link 30

peer_args=(--gateway-port "$gateway_port" --device-port "$device_port" --gateway-serial "$gateway_serial"
           --gateway-id "$gateway_id" --meter-4g "$meter_4g" --max-seconds 120 --quiet)
for i in "${!gateway_meters[@]}"; do peer_args+=(--gateway-meter "${gateway_meters[$i]}:$i"); done
"$meter_peer" "${peer_args[@]}" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-$gateway_serial] ID[$gateway_id]" 30
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter_4g]" 30

# ---- 1: a scrape before and after the platform's commands
sleep 1.2  # one sample of the service thread after the registrations
scrape >"$work/before.txt" || die "the first scrape failed"
sent_file=$work/sent.tsv
: >"$sent_file"
run_id=$(date +%Y%m%d%H%M%S)
sequence=0
for round in 1 2; do
  for meter in "${all_meters[@]}"; do
    sequence=$((sequence + 1))
    action=METRICS-TEST-$run_id-$round-$(printf %04d "$sequence")
    reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"0811\",\"road\":\"1100\",\"dataNum\":1}}") || reply=''
    [[ $reply == *'"sent":1'* ]] || die "command $action not delivered to the service: $reply"
    printf '%s\t0811\t%s\t1100\t200\t成功\n' "$action" "$meter" >>"$sent_file"
  done
done
for ((i = 0; i < 150; i++)); do
  site_post /state >"$work/state.json" || true
  read -r answered total < <("$control" verify "$work/state.json" "$sent_file" --count-only) || true
  [[ ${answered:-0} == "${total:-x}" ]] && break
  sleep 0.2
done
[[ ${answered:-0} == "${total:-x}" ]] || die "answered ${answered:-?} of ${total:-?} commands"
# The readings reach the database on the writer's thread and the mirror on the next sample. The
# collection may have stored each meter's first reading before the first scrape, so the wait is for
# the increase, not for a total.
stored_before=$(value vantrel_readings_stored_total "$work/before.txt")
for ((i = 0; i < 50; i++)); do
  scrape >"$work/after.txt" || true
  [[ $(value vantrel_readings_stored_total "$work/after.txt") -ge $((${stored_before:-0} + ${#all_meters[@]})) ]] 2>/dev/null && break
  sleep 0.2
done
promtool check metrics <"$work/after.txt" >"$work/promtool.out" 2>&1 || die "promtool check metrics refused the scrape"
say "promtool check metrics: passed ($(grep -vc '^#' "$work/after.txt") samples)"
check_moved() {  # check_moved SERIES MIN_INCREASE
  local before after
  before=$(value "$1" "$work/before.txt")
  after=$(value "$1" "$work/after.txt")
  [[ -n $after ]] || die "no $1 in the scrape"
  awk -v b="${before:-0}" -v a="$after" -v d="$2" 'BEGIN { exit !(a - b >= d) }' ||
    die "$1 went from ${before:-none} to $after (expected at least +$2)"
  say "$1: ${before:-none} -> $after"
}
[[ $(value 'vantrel_links_up{port="gateway"}' "$work/after.txt") == 1 ]] || die "not one link up on the gateway port"
[[ $(value 'vantrel_links_up{port="device"}' "$work/after.txt") == 1 ]] || die "not one link up on the device port"
[[ $(value vantrel_gateways_bound "$work/after.txt") == 1 ]] || die "the gateway is not counted as bound"
[[ $(value vantrel_meters_bound "$work/after.txt") == "${#all_meters[@]}" ]] || die "not every meter counted as reachable"
[[ $(value vantrel_platform_connected "$work/after.txt") == 1 ]] || die "the platform link is not counted as up"
check_moved 'vantrel_commands_answered_total{code="200"}' $((2 * ${#all_meters[@]}))
check_moved vantrel_command_round_trip_seconds_count $((2 * ${#all_meters[@]}))
check_moved vantrel_readings_stored_total "${#all_meters[@]}"
check_moved 'vantrel_connections_accepted_total{port="gateway"}' 0
check_moved 'vantrel_https_calls_total{path="/v1/queryPreposeRoom",result="reply"}' 0

# ---- 2: a real Prometheus scrapes the service
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vantrel
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
YAML
promtool check config "$work/prometheus.yml" >/dev/null || die "promtool refused the test's scrape configuration"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus-data" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >"$work/prometheus.out" 2>"$work/prometheus.err" &
prom_pid=$!
query() {  # query PROMQL: the first result's value, empty when none
  curl -sS --max-time 3 -G "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" 2>/dev/null |
    sed -n 's/.*"value":\[[0-9.]*,"\([^"]*\)"\].*/\1/p' || true  # not listening yet: empty
}
answers=$(value 'vantrel_commands_answered_total{code="200"}' "$work/after.txt")
links='' commands=''
for ((i = 0; i < 150; i++)); do
  kill -0 "$prom_pid" 2>/dev/null || die "prometheus ended"
  links=$(query 'vantrel_links_up{job="vantrel",port="gateway"}')
  commands=$(query 'vantrel_commands_answered_total{job="vantrel",code="200"}')
  [[ $links == 1 && -n $commands ]] && awk -v c="$commands" -v a="$answers" 'BEGIN { exit !(c >= a) }' && break
  sleep 0.2
done
[[ $links == 1 ]] || die "Prometheus did not report one gateway link (got '${links}')"
awk -v c="${commands:-0}" -v a="$answers" 'BEGIN { exit !(c >= a) }' ||
  die "Prometheus's command counter is '${commands}', the scrape said $answers"
[[ $(query 'up{job="vantrel"}') == 1 ]] || die "Prometheus does not see the target up"
say "Prometheus: gateway links $links, commands answered $commands"
stop_process "$prom_pid"
prom_pid=''

# ---- 3: the health check, the database frozen and thawed
wait_health 200 "ok" 10
[[ $(health) == *"platform: connected"* ]] || die "/healthz does not report the platform link"
kill -STOP "$db_pid"
say "database frozen"
wait_health 503 "database: no answer" 20
[[ $(health) == *"platform: connected"* ]] || die "/healthz does not report the platform link while unhealthy"
scrape >"$work/frozen.txt" || die "the scrape failed while the database was frozen"
[[ $(value vantrel_database_up "$work/frozen.txt") == 0 ]] || die "vantrel_database_up is not 0 while frozen"
kill -CONT "$db_pid"
say "database thawed"
wait_health 200 "ok" 20
kill -0 "$svc_pid" || die "vantrel ended"
stop_process "$svc_pid"
svc_pid=''
site_sanitizer_reports "$work/vantrel.err" || die "sanitizer reports in vantrel's standard error"
say "OK"
