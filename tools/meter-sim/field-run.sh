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

# ---- the platform, serving the simulated meters (from a file: no size limit)
"$meter_sim" "$@" --write-devices "$work/devices.json" >/dev/null ||
  die "meter-sim could not write its device list"
site_start_platform --meters "$work/devices.json"
say "$(grep -o electricDeviceNum "$work/devices.json" | wc -l) meters in the device list"

# ---- the service
site_init_home P7001
site_start_service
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
