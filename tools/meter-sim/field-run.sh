#!/usr/bin/env bash
# Runs meter-sim against the real service on 127.0.0.1 for a while and reports what came up: a
# throw-away home folder, platform-sim serving meter-sim's own meters as the device list, vantrel
# on two free ports, then meter-sim with the options given (for load: many gateways, meters and 4G
# meters from one process). It prints meter-sim's stats and summary lines, its CPU time and peak
# memory, and how many registrations the service logged.
#
# Usage: field-run.sh VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL SECONDS [meter-sim options...]
# e.g.   field-run.sh build/bin/vantrel build/bin/platform-sim build/bin/meter-sim \
#          build/tests/soak-control 30 --gateways 200 --meters-per-gateway 4 --meters-4g 200
# Environment: FIELD_RUN_KEEP=1 keeps the work folder.
# platform-sim takes a meter list of up to 1 MiB (about 7,500 records); for more links use gateways
# with fewer meters (--meters-per-gateway 0: gateways that register and take heartbeats only).
set -euo pipefail
vantrel=$1 platform_sim=$2 meter_sim=$3 control=$4 seconds=$5
shift 5
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 1 ]] || { echo "SECONDS must be a whole number >= 1" >&2; exit 2; }

work=$(mktemp -d /tmp/vantrel-field-XXXXXX)
home=$work/home
sim_pid='' svc_pid=''
say() { echo "field-run: $*"; }
die() { echo "field-run: FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/service/service-test-lib.sh"

cleanup() {
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  if [[ ${FIELD_RUN_KEEP:-0} == 1 ]]; then echo "field-run: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

set_ini() {  # set_ini SECTION KEY VALUE
  local ini=$home/Config.INI
  awk -v section="[$1]" -v key="$2" -v value="$3" '
    { line = $0; sub(/\r$/, "", line) }
    line ~ /^\[/ { current = line }
    current == section && index(line, key "=") == 1 { print key "=" value; found = 1; next }
    { print }
    END { if (!found) exit 1 }' "$ini" >"$ini.new" || die "no key $2 in section [$1] of Config.INI"
  mv "$ini.new" "$ini"
}

# ---- the platform, serving the simulated meters
"$platform_sim" --port 0 --control-port 0 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 300); do
  grep -q '^platform-sim listening on' "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || die "platform-sim did not start"
  sleep 0.1
done
read -r sim_port control_port < <(sed -n 's/^platform-sim listening on \([0-9]*\) control \([0-9]*\)$/\1 \2/p' "$work/sim.out") || true
[[ -n ${control_port:-} ]] || die "platform-sim did not say where it listens"
"$control" post "$control_port" /heartbeat '{"code":200,"msg":"成功"}' >/dev/null
"$meter_sim" "$@" --write-devices "$work/devices.json" >/dev/null ||
  die "meter-sim could not write its device list"
curl -s --data-binary @"$work/devices.json" "http://127.0.0.1:$control_port/meters" | grep -q '"ok":true' ||
  die "platform-sim refused the meter list"
say "$(grep -c electricDeviceNum "$work/devices.json") meters in the device list"

# ---- the service
"$vantrel" --home "$home" --init-home >/dev/null || die "vantrel --init-home failed"
set_ini WS Url "ws://127.0.0.1:$sim_port/ws"
set_ini PLAT URL "http://127.0.0.1:$sim_port"
set_ini PLAT SN P7001
read -r gateway_port device_port < <("$control" free-ports 2) || die "no free ports"
set_ini PORT iSockPort_Gateway "$gateway_port"
set_ini PORT iSockPort_Device "$device_port"
"$vantrel" --home "$home" >"$work/vantrel.out" 2>"$work/vantrel.err" &
svc_pid=$!
wait_for_log SYS "TCP端口[$gateway_port]-开启" 60
wait_for_log SYS "TCP端口[$device_port]-开启" 60
wait_for_log Business "[HTTP]重载设备信息 - 成功" 120
say "vantrel on $gateway_port (gateways) and $device_port (4G meters)"

# ---- the field
/usr/bin/time -f 'field-run: meter-sim used %U s user + %S s system CPU in %e s; peak RSS %M KB' \
  "$meter_sim" "$@" --gateway-port "$gateway_port" --device-port "$device_port" --quiet --stats-every 1 \
  --max-seconds "$seconds" >"$work/field.out" 2>"$work/field.err" || true
grep -E '^stats' "$work/field.out" | tail -n 3
grep -E '^summary (gw|4g|commands)' "$work/field.out" || true
grep -v '^meter-sim' "$work/field.err" | tail -n 3
grep -e 'giving up' -e 'rx MALFORMED' -e 'MISMATCH:' "$work/field.out" | head -n 5 || true
business() {  # Business.log with its rolled, compressed parts, oldest first, as UTF-8 lines
  local f
  for f in "$home"/log/Business_*.log.gz; do [[ -f $f ]] && zcat "$f" | iconv -f UTF-16LE -t UTF-8 | tr -d '\r'; done
  log_text Business
}
say "registrations the service logged: gateways $(business | grep -c '\[TCP\]收到网关上报信息' || true)," \
  "4G meters $(business | grep -c '\[TCP\]收到电表终端上报信息' || true)"
kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended during the run"
