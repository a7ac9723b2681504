#!/usr/bin/env bash
# A platform whose device-list paging never ends, or that is slow to answer its pages, does not stop
# the service. With the real programs on 127.0.0.1: platform-sim claims a billion pages and serves
# the list again on every one; the service's synchronisation stops at [LIMIT] iSyncPageMax pages
# with its line, asks for them at most 20 a second, and a command the platform sends meanwhile to a
# 4G meter is answered while the synchronisation still pages. Then platform-sim answers each page 4 s
# late: a command sent during the synchronisation is answered before it ends, and it still ends
# with its reload. Then SIGTERM in the middle of a long synchronisation, between two pages and while
# a page is on its way, ends the service within seconds.
#
# Usage: endless-paging.sh VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL
# Environment: VANTREL_E2E_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1 platform_sim=$2 meter_sim=$3 control=$4
work=$(mktemp -d /tmp/vantrel-paging-XXXXXX)
home=$work/home
prepose=P7400
meter=981234567802
ceiling=200
sim_pid='' svc_pid='' field_pid=''
failed=0

say() { echo "endless-paging: $*"; }
die() { echo "endless-paging: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

trap 'site_cleanup $? endless-paging SYS Business -- vantrel.err sim.err field.err' EXIT

# The number of lines of Business.log after line FROM that hold TEXT.
lines_with() { log_text Business | tail -n +$(($1 + 1)) | grep -cF -- "$2" || true; }
# The time of day of a Business.log line ("[hh:mm:ss.zzz]...") in milliseconds.
line_ms() { sed -E 's/^\[([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})\].*/\1 \2 \3 \4/' | awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'; }
# answered ACTION SECONDS: true once platform-sim has received the reply 200 to ACTION.
answered() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    site_post /state | grep -qF "\\\"action\\\":\\\"$1\\\",\\\"code\\\":200" && return 0
    sleep 0.1
  done
  return 1
}
# The device-list pages platform-sim has been asked for since its last /reset (what it records is
# there at once, unlike a log line, which its writer may still hold).
pages_asked() { site_post /state | grep -o '"path":"/v1/queryPreposeRoom"' | wc -l; }

# ---- a first run stores the meter from a list that ends (the next run knows it at its start)
site_start_platform
site_post /meters "[{\"concentratorCode\":\"\",\"electricDeviceNum\":\"$meter\",\"channelNum\":\"\",\"updateTime\":\"2024-01-01 00:00:00\",\"networkType\":1}]" |
  grep -q '"ok":true' || die "platform-sim refused the meter list"
site_init_home "$prepose"
site_set_ini LIMIT iSyncPageMax "$ceiling"
site_start_service
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_stop_service

# ---- pages without end: the run stops at the ceiling, a command sent meanwhile is answered
site_post /pages '{"claim":1000000000,"repeat":true}' | grep -q '"ok":true' || die "platform-sim refused the paging"
site_post /reset | grep -q '"ok":true' || die "platform-sim refused the reset"
from=$(log_text Business | wc -l)
site_start_service same
"$meter_sim" --gateway-port 0 --device-port "$device_port" --meter-4g "$meter" --max-seconds 600 \
  >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter]" 30
site_wait_platform_link 30
# The command goes in while the synchronisation still pages (it has at least 5 s to go).
(($(lines_with "$from" "[HTTP]获取设备信息 - 页数达到上限") == 0)) || die "the synchronisation ended before the command was sent"
action=PAGING-PURCHASE-$(date +%Y%m%d%H%M%S)
reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"6414\",\"billNo\":\"20270104\",\"value\":12.5,\"type\":1}}")
[[ $reply == *'"sent":1'* ]] || die "the command did not reach the service: $reply"
answered "$action" 30 || die "the command sent during the paging was not answered"
asked=$(pages_asked)
((asked < ceiling)) || die "the command was answered only after the paging had stopped"
wait_for_log Business "[HTTP]获取设备信息 - 页数达到上限[$ceiling] 平台称共[1000000000]页 - 同步中止" 60
pages=$(lines_with "$from" "[HTTP]获取设备信息 - 成功 Page[")
((pages == ceiling)) || die "$pages pages asked for, not the ceiling's $ceiling"
first=$(log_text Business | tail -n +$((from + 1)) | grep -F "[HTTP]获取设备信息 - 成功 Page[1]" | head -n 1 | line_ms)
last=$(log_text Business | tail -n +$((from + 1)) | grep -F "[HTTP]获取设备信息 - 成功 Page[$ceiling]" | head -n 1 | line_ms)
took=$(((last - first + 86400000) % 86400000))
((took >= (ceiling - 1) * 50)) || die "$ceiling pages in $took ms: more than 20 a second"
(($(lines_with "$from" "[HTTP]重载设备信息 - 成功") == 1)) || die "no reload after the ceiling"
say "the synchronisation stopped at $pages pages after $took ms; the command sent meanwhile was answered when $asked had been asked for"
stop_process "$field_pid"
field_pid=''
site_stop_service

# ---- a platform slow to answer: three pages, each 4 s late; a command sent during the
# synchronisation is answered before it ends, and the synchronisation ends with its reload
site_post /pages '{"claim":3,"repeat":true}' | grep -q '"ok":true' || die "platform-sim refused the paging"
site_post /page-delay '{"ms":4000}' | grep -q '"ok":true' || die "platform-sim refused the page delay"
site_post /reset | grep -q '"ok":true' || die "platform-sim refused the reset"
from=$(log_text Business | wc -l)
site_start_service same
"$meter_sim" --gateway-port 0 --device-port "$device_port" --meter-4g "$meter" --max-seconds 600 \
  >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
for ((i = 0; i < 300; i++)); do
  (($(lines_with "$from" "[TCP]收到电表终端上报信息 - SN[$meter]") > 0)) && break
  sleep 0.1
done
(($(lines_with "$from" "[TCP]收到电表终端上报信息 - SN[$meter]") > 0)) || die "the meter did not report again"
site_wait_platform_link 30
(($(lines_with "$from" "[HTTP]重载设备信息") == 0)) || die "the slow synchronisation ended before the command was sent"
action=SLOW-PAGES-PURCHASE-$(date +%Y%m%d%H%M%S)
sent_at=$(date +%s%N)
reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"6414\",\"billNo\":\"20270105\",\"value\":2.5,\"type\":1}}")
[[ $reply == *'"sent":1'* ]] || die "the command did not reach the service: $reply"
answered "$action" 30 || die "the command sent during the slow synchronisation was not answered"
trip_ms=$((($(date +%s%N) - sent_at) / 1000000))
asked=$(pages_asked)
((asked < 3)) || die "the command was answered only after the slow synchronisation had asked for its last page (in $trip_ms ms)"
for ((i = 0; i < 600; i++)); do
  (($(lines_with "$from" "[HTTP]重载设备信息 - 成功") > 0)) && break
  sleep 0.1
done
(($(lines_with "$from" "[HTTP]重载设备信息 - 成功") == 1)) || die "the slow synchronisation did not reload within 60 s"
(($(lines_with "$from" "[HTTP]获取设备信息 - 成功 Page[") == 3)) || die "the slow synchronisation did not take its three pages"
say "a command sent during a synchronisation of three pages 4 s late each was answered in $trip_ms ms, when $asked had been asked for; the reload followed"
stop_process "$field_pid"
field_pid=''
site_stop_service
site_post /page-delay '{"ms":0}' | grep -q '"ok":true' || die "platform-sim refused the page delay"
site_post /pages '{"claim":1000000000,"repeat":true}' | grep -q '"ok":true' || die "platform-sim refused the paging"

# ---- SIGTERM in the middle of a long synchronisation
site_set_ini LIMIT iSyncPageMax 100000
from=$(log_text Business | wc -l)
site_start_service same
for ((i = 0; i < 300; i++)); do
  (($(lines_with "$from" "[HTTP]获取设备信息 - 成功 Page[20]") > 0)) && break
  sleep 0.1
done
(($(lines_with "$from" "[HTTP]获取设备信息 - 成功 Page[20]") > 0)) || die "the long synchronisation did not start"
stop_start=$(date +%s%N)
kill -TERM "$svc_pid"
end_within "$svc_pid" 10 "vantrel after SIGTERM during the synchronisation"
stop_ms=$((($(date +%s%N) - stop_start) / 1000000))
svc_pid=''
((ended_status == 0)) || die "vantrel exited with status $ended_status after SIGTERM"
(($(lines_with "$from" "[HTTP]获取设备信息 - 服务停止 - 同步中止") == 1)) || die "no line for the synchronisation the stop ended"
say "SIGTERM during the synchronisation ($(lines_with "$from" "[HTTP]获取设备信息 - 成功 Page[") pages in) ended the service in $stop_ms ms"

# ---- SIGTERM while a page is on its way (the platform answers it a minute late): the request is
# ended, not waited for (its own time-out is 15 s)
site_post /page-delay '{"ms":60000}' | grep -q '"ok":true' || die "platform-sim refused the page delay"
from=$(log_text Business | wc -l)
site_start_service same
for ((i = 0; i < 300; i++)); do
  (($(lines_with "$from" "/v1/queryPreposeRoom Json - ") > 0)) && break
  sleep 0.1
done
(($(lines_with "$from" "/v1/queryPreposeRoom Json - ") > 0)) || die "the synchronisation did not ask for its first page"
sleep 1  # the request is on its way
stop_start=$(date +%s%N)
kill -TERM "$svc_pid"
end_within "$svc_pid" 10 "vantrel after SIGTERM while a page was on its way"
stop_ms=$((($(date +%s%N) - stop_start) / 1000000))
svc_pid=''
((ended_status == 0)) || die "vantrel exited with status $ended_status after SIGTERM"
(($(lines_with "$from" "[HTTP]获取设备信息 - 服务停止 - 同步中止 Page[0]") == 1)) || die "no line for the page request the stop ended"
say "SIGTERM while a page was on its way ended the service in $stop_ms ms"
say "OK"
