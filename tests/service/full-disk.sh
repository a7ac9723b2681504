#!/usr/bin/env bash
# The real service with its home folder on a small file system of the test's own (a 4 MiB tmpfs
# mounted inside the test's temporary folder, in a mount namespace of its own where `unshare` may
# make one, so the mount goes with the test whatever happens), platform-sim as the platform on
# 127.0.0.1 and [METRICS] on a free port:
#   1. the file system is filled to the last byte, and the platform's commands make log lines: the
#      metric of lost lines rises, /healthz answers 503 naming the log folder it cannot write to,
#      and standard error says when the writes started to fail;
#   2. the room comes back: each log that lost lines writes the summary ("N lines lost") once,
#      SYS.log and standard error note the recovery, and /healthz no longer names the log folder.
# Exits 77 (skipped) where the test may not mount a tmpfs, or curl is missing.
#
# Usage: full-disk.sh VANTREL PLATFORM_SIM SOAK_CONTROL
# Environment: VANTREL_FULLDISK_KEEP=1 keeps the work folder (unmounted).
set -euo pipefail
vantrel=$1
platform_sim=$2
control=$3

command -v curl >/dev/null || { echo "full-disk: SKIP: curl is not installed"; exit 77; }
# Once, into a mount namespace of its own (the processes it starts share it).
if [[ -z ${VANTREL_FULLDISK_NAMESPACE:-} ]] && command -v unshare >/dev/null &&
   unshare --mount --propagation private true 2>/dev/null; then
  VANTREL_FULLDISK_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/vantrel-fulldisk-XXXXXX)
home=$work/home
prepose=P7004
sim_pid='' svc_pid='' mounted=0
failed=0

say() { echo "full-disk: $*"; }
# log_text, stop_process, wait_for_log and the site helpers
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  if ((status != 0 || failed != 0)) && ((mounted)); then
    print_tails SYS Business WS -- vantrel.err sim.err
  fi
  ((mounted)) && umount -l "$home" 2>/dev/null || true
  if [[ ${VANTREL_FULLDISK_KEEP:-0} == 1 ]]; then echo "full-disk: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

die() { echo "full-disk: FAIL: $*" >&2; failed=1; exit 1; }

mkdir "$home"
if ! mount -t tmpfs -o size=4m,mode=0755 tmpfs "$home" 2>"$work/mount.err"; then
  echo "full-disk: SKIP: cannot mount a tmpfs here: $(cat "$work/mount.err")"
  exit 77
fi
mounted=1

scrape() { curl -sS --max-time 5 "http://127.0.0.1:$metrics_port/metrics"; }
# value NAME_WITH_LABELS: the sample's value in a scrape (empty when absent)
value() { scrape 2>/dev/null | awk -v series="$1" '$1 == series { print $2 }'; }
# health: the status code and body of /healthz, as "CODE BODY|WITH|BARS"
health() {
  local body
  body=$(curl -sS --max-time 5 -w '\n%{http_code}' "http://127.0.0.1:$metrics_port/healthz") || { echo "000"; return; }
  echo "${body##*$'\n'} ${body%$'\n'*}" | tr '\n' '|'
}
# command N: the platform sends command N for a meter the service does not know (answered at once)
command_for_nobody() {
  site_post /send "{\"action\":\"FULLDISK-$1\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"000000009999\",\"command\":\"0811\",\"road\":\"1100\",\"dataNum\":1}}" >/dev/null ||
    die "command $1 not delivered to the service"
}
lost_text='lines lost)'

# ---- the platform and the service, home on the small file system
site_start_platform
site_init_home "$prepose"
read -r metrics_port < <(free_ports 1) || die "no free port"
site_set_ini METRICS Port "$metrics_port"
site_start_service
wait_for_log SYS "[METRICS]监听 - 127.0.0.1:$metrics_port" 10
site_wait_platform_link 30
command_for_nobody 0
wait_for_log Business "FULLDISK-0" 10
say "the service runs on $(df -h --output=size "$home" | tail -n 1 | tr -d ' ') of tmpfs ($(du -sh "$home" | cut -f1) used)"

# ---- 1: full to the last byte
cat /dev/zero >"$home/filler" 2>/dev/null || true
[[ $(df --output=avail -B1 "$home" | tail -n 1 | tr -d ' ') == 0 ]] || die "the file system still has room"
say "file system full"
lost='' h=''
for ((i = 1; i <= 100; i++)); do
  command_for_nobody "$i"
  lost=$(value 'vantrel_log_lines_dropped_total{reason="write"}')
  h=$(health)
  [[ ${lost:-0} -gt 0 && $h == "503 "*"log folder: cannot write to $home/log"* ]] && break
  sleep 0.2
done
[[ ${lost:-0} -gt 0 ]] || die "no lost log lines counted (vantrel_log_lines_dropped_total{reason=\"write\"}: '${lost}')"
[[ $h == "503 "*"log folder: cannot write to $home/log"* ]] || die "/healthz does not name the log folder: $h"
say "lost lines counted: $lost, bytes: $(value vantrel_log_bytes_lost_total), logs failing: $(value vantrel_log_write_failing)"
say "healthz: $h"
grep -qF '[LOG]写入日志文件失败 - ' "$work/vantrel.err" || die "standard error does not say that the writes failed"
starts=$(grep -cF '[LOG]写入日志文件失败 - "'"$home/log/Business.log" "$work/vantrel.err" || true)
((starts == 1)) || die "standard error says $starts times that Business.log failed (once per streak expected)"
kill -0 "$svc_pid" || die "vantrel ended on the full disk"

# ---- 2: room again
rm -f "$home/filler"
say "room again"
command_for_nobody 101
for ((i = 0; i < 100; i++)); do
  [[ $(value vantrel_log_write_failing) == 0 ]] && break
  sleep 0.1
done
[[ $(value vantrel_log_write_failing) == 0 ]] || die "logs still failing once the room came back"
wait_for_log Business "$lost_text" 10
summary=$(log_text Business | grep -F "$lost_text")
[[ $(grep -c . <<<"$summary") == 1 ]] || die "Business.log sums up the loss more than once: $summary"
say "Business.log: ${summary#*]:}"
wait_for_log Business "FULLDISK-101" 10
grep -qF '[LOG]写入恢复 - "'"$home/log/Business.log" "$work/vantrel.err" || die "standard error does not note the recovery"
wait_for_log SYS '[LOG]写入恢复 - "'"$home/log/Business.log" 10
h=$(health)
[[ $h != *"log folder"* ]] || die "/healthz still names the log folder: $h"
say "healthz: $h"
stop_process "$svc_pid"
svc_pid=''
site_sanitizer_reports "$work/vantrel.err" || die "sanitizer reports in vantrel's standard error"
say "OK"
