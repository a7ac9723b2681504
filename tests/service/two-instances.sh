#!/usr/bin/env bash
# Two instances of the service side by side on one machine, as a site that has outgrown one
# process runs them: each with its own prepose code, home folder, ports and database (its own schema
# on one shared MariaDB server), both connected to one platform, which routes each command by its
# prepose code. Each instance carries its own field (meter-sim: a gateway with two meters and a 4G
# meter). A command for a meter of each site is answered by that site's instance, each reading lands
# in that instance's schema only, and both stop cleanly.
#
# Usage: two-instances.sh VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL TEST_MARIADB
set -euo pipefail
vantrel=$1 platform_sim=$2 meter_sim=$3 control=$4 test_mariadb=$5
for program in mariadbd mariadb mariadb-install-db mariadb-admin; do
  command -v "$program" >/dev/null || { echo "two-instances: SKIP: $program is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/vantrel-two-XXXXXX)
dbdir=$work/mariadb
sites=(a b)
declare -A prepose=([a]=P8001 [b]=P8002)
declare -A gateway_serial=([a]=SITEA001 [b]=SITEB001)
declare -A gateway_id=([a]=0A0001 [b]=0B0001)
declare -A meter_gw=([a]=000000008101 [b]=000000008201)
declare -A meter_4g=([a]=980000008101 [b]=980000008201)
declare -A svc_pids=() field_pids=() ports=()
sim_pid='' svc_pid='' home=''
run_id=$(date +%Y%m%d%H%M%S)
failed=0

say() { echo "two-instances: $*"; }
die() { echo "two-instances: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$? site
  for site in "${sites[@]}"; do stop_process "${field_pids[$site]:-}"; stop_process "${svc_pids[$site]:-}"; done
  stop_process "$sim_pid"
  "$test_mariadb" stop "$dbdir" >/dev/null 2>&1 || true
  if ((status != 0 || failed != 0)); then
    for site in "${sites[@]}"; do
      home=$work/home-$site
      for name in SYS Business; do
        [[ -f $home/log/$name.log ]] && { echo "----- site $site: tail of $name.log"; log_text "$name" | tail -n 20; }
      done
    done
  fi >&2
  rm -rf "$work"
}
trap cleanup EXIT

sql() { mariadb --no-defaults --socket="$(cat "$dbdir/socket")" --user=root -N -B -e "$1"; }

"$test_mariadb" start "$dbdir" >"$work/mariadb.out" 2>&1 || { cat "$work/mariadb.out" >&2; die "the test MariaDB did not start"; }
for site in "${sites[@]}"; do sql "CREATE DATABASE site_$site"; done
site_start_platform
records=''
for site in "${sites[@]}"; do
  records+="{\"concentratorCode\":\"${gateway_id[$site]}\",\"electricDeviceNum\":\"${meter_gw[$site]}\",\"channelNum\":\"A1B1\",\"updateTime\":\"2024-01-01 00:00:00\",\"networkType\":2},"
  records+="{\"concentratorCode\":\"\",\"electricDeviceNum\":\"${meter_4g[$site]}\",\"channelNum\":\"\",\"updateTime\":\"2024-01-01 00:00:00\",\"networkType\":1},"
done
site_post /meters "[${records%,}]" | grep -q '"ok":true' || die "platform-sim refused the meter list"

# ---- two instances: own prepose code, home, ports and schema
for site in "${sites[@]}"; do
  home=$work/home-$site
  site_init_home "${prepose[$site]}"
  site_use_mariadb "$(cat "$dbdir/port")" "site_$site"
  site_start_service
  svc_pids[$site]=$svc_pid
  ports[$site]="$gateway_port $device_port"
  wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
  say "site $site: prepose ${prepose[$site]}, home $home, ports $gateway_port and $device_port, schema site_$site"
done
for _ in $(seq 300); do site_post /state | grep -q '"connections":2' && break; sleep 0.1; done
site_post /state | grep -q '"connections":2' || die "the two instances did not both connect to the platform"

# ---- a field for each
for site in "${sites[@]}"; do
  home=$work/home-$site
  svc_pid=${svc_pids[$site]}
  read -r gateway_port device_port <<<"${ports[$site]}"
  "$meter_sim" --gateway-port "$gateway_port" --device-port "$device_port" --gateway-serial "${gateway_serial[$site]}" \
    --gateway-id "${gateway_id[$site]}" --gateway-meter "${meter_gw[$site]}:0" --meter-4g "${meter_4g[$site]}" \
    --quiet --max-seconds 300 >"$work/field-$site.out" 2>&1 &
  field_pids[$site]=$!
  wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-${gateway_serial[$site]}]" 30
  wait_for_log Business "[TCP]收到电表终端上报信息 - SN[${meter_4g[$site]}]" 30
done
say "both fields registered with their own instance"

# ---- commands routed by prepose code
for site in "${sites[@]}"; do
  for meter in "${meter_gw[$site]}" "${meter_4g[$site]}"; do
    action=TWO-INSTANCES-$run_id-$site-$meter
    reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"${prepose[$site]}\",\"data\":{\"electricDeviceNum\":\"$meter\",\"command\":\"0811\",\"road\":\"1100\",\"dataNum\":1}}")
    [[ $reply == '{"sent":1}' ]] || die "the platform did not route $action to one instance: $reply"
  done
done
for site in "${sites[@]}"; do
  for meter in "${meter_gw[$site]}" "${meter_4g[$site]}"; do
    action=TWO-INSTANCES-$run_id-$site-$meter
    text=''
    for _ in $(seq 100); do
      site_post /state >"$work/state.json"
      text=$("$control" replies "$work/state.json" "$action")
      [[ -n $text ]] && break
      sleep 0.2
    done
    [[ $text == *"\"code\":200"* && $text == *"\"preposeCode\":\"${prepose[$site]}\""* ]] ||
      die "reply to $action: [$text]"
    # Only this site's instance took the command.
    home=$work/home-$site
    # The log writer gathers its lines for up to 50 ms: the reply can reach the platform before the
    # line that it was taken is on disk.
    handled=0
    for _ in $(seq 50); do
      if log_text Business | grep -qF "编号[$action]"; then handled=1; break; fi
      sleep 0.1
    done
    ((handled)) || die "site $site did not handle $action"
    for other in "${sites[@]}"; do
      [[ $other == "$site" ]] && continue
      home=$work/home-$other
      if log_text Business | grep -qF "编号[$action]"; then die "site $other saw $action too"; fi
    done
  done
done
say "each command answered by its own site's instance"

# ---- each instance's readings in its own schema
for site in "${sites[@]}"; do
  for _ in $(seq 50); do
    own=$(sql "SELECT COUNT(*) FROM site_$site.t_b_device WHERE CollectJson <> '' AND SN IN ('${meter_gw[$site]}','${meter_4g[$site]}')")
    [[ $own == 2 ]] && break
    sleep 0.2
  done
  [[ $own == 2 ]] || die "site $site stored $own of its 2 meters' readings"
  for other in "${sites[@]}"; do
    [[ $other == "$site" ]] && continue
    foreign=$(sql "SELECT COUNT(*) FROM site_$site.t_b_device WHERE CollectJson <> '' AND SN IN ('${meter_gw[$other]}','${meter_4g[$other]}')")
    [[ $foreign == 0 ]] || die "site $site stored readings of site $other's meters"
  done
done
say "readings stored per site"

for site in "${sites[@]}"; do
  stop_process "${field_pids[$site]}"
  field_pids[$site]=''
  kill -TERM "${svc_pids[$site]}"
  end_within "${svc_pids[$site]}" 30 "site $site's vantrel after SIGTERM"
  status=$ended_status
  svc_pids[$site]=''
  ((status == 0)) || die "site $site's vantrel exited with status $status after SIGTERM"
done
say "OK: two instances side by side, each with its own site"
