#!/usr/bin/env bash
# The service behind a proxy, with the real programs on 127.0.0.1: platform-sim over TLS (a
# throw-away CA from scripts/test-ca), tinyproxy with a configuration of the test's own on free
# ports. Four starts of the service, each in a fresh home folder:
#   1. [WS] Proxy and [PLAT] Proxy name the proxy: the announcement (wss://) and the heartbeat
#      (https://) reach the platform through its tunnels;
#   2. both empty, https_proxy in the service's environment: the same;
#   3. https_proxy names a proxy that refuses (ConnectPort 443): one clear line each in WS.log and
#      Business.log, naming the proxy and its 403; nothing reaches the platform;
#   4. the same with no_proxy=127.0.0.1: straight to the platform, the refusing proxy not asked.
#
# Usage: behind-a-proxy.sh VANTREL PLATFORM_SIM SOAK_CONTROL TEST_CA
# Environment: VANTREL_E2E_KEEP=1 keeps the work folder.
set -euo pipefail
vantrel=$1 platform_sim=$2 control=$3 test_ca=$4
work=$(mktemp -d /tmp/vantrel-proxy-XXXXXX)
home=$work/home
sim_pid='' svc_pid='' proxy_pid='' refusing_pid=''
failed=0

say() { echo "behind-a-proxy: $*"; }
die() { echo "behind-a-proxy: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  stop_process "$proxy_pid"
  stop_process "$refusing_pid"
  if ((status != 0 || failed != 0)); then
    print_tails SYS Business WS -- vantrel.err sim.err proxy.log refusing.log
  fi
  if [[ ${VANTREL_E2E_KEEP:-0} == 1 ]]; then echo "behind-a-proxy: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

command -v tinyproxy >/dev/null || die "tinyproxy is not installed (scripts/bootstrap test installs it)"

# start_proxy NAME [LINE...]: tinyproxy on a free port with a configuration of its own
# ($work/NAME.conf, its log $work/NAME.log) and the further LINEs; started again on a new port when
# it ends before it listens. Sets proxy_port and last_pid.
start_proxy() {
  local name=$1 attempt i
  shift
  for ((attempt = 1; attempt <= 5; attempt++)); do
    proxy_port=$(free_ports 1) || die "no free port for tinyproxy"
    {
      printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n' "$proxy_port"
      printf 'LogFile "%s"\nLogLevel Connect\n' "$work/$name.log"
      printf '%s\n' "$@"
    } >"$work/$name.conf"
    : >"$work/$name.log"
    tinyproxy -d -c "$work/$name.conf" </dev/null >/dev/null 2>&1 &
    last_pid=$!
    for ((i = 0; i < 100; i++)); do
      kill -0 "$last_pid" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    stop_process "$last_pid"
    echo "tinyproxy did not listen on $proxy_port (try $attempt)" >&2
  done
  die "tinyproxy did not start"
}

# tunnels NAME: how many tunnels to the platform the proxy NAME was asked for.
tunnels() { grep -cF "): CONNECT 127.0.0.1:$sim_port HTTP/1.1" "$work/$1.log" || true; }

# fresh_home: a new home folder whose platform is platform-sim over TLS with the test CA.
fresh_home() {
  rm -rf "$home"
  site_init_home P7400
  site_set_ini WS Url "wss://127.0.0.1:$sim_port/ws"
  site_set_ini PLAT URL "https://127.0.0.1:$sim_port"
  site_set_ini TLS CAFile "$work/ca/ca.pem"
}

# heartbeats: how many HTTPS heartbeats platform-sim received.
heartbeats() { site_post /state | grep -oF '"path":"/v1/hearter"' | wc -l || true; }

stop_service() {
  kill -TERM "$svc_pid"
  end_within "$svc_pid" 30 "vantrel after SIGTERM"
  svc_pid=''
}

"$test_ca" "$work/ca" >/dev/null || die "scripts/test-ca failed"
site_start_platform --cert "$work/ca/server.pem" --key "$work/ca/server.key"
start_proxy proxy
proxy_pid=$last_pid good_port=$proxy_port
start_proxy refusing "ConnectPort 443"
refusing_pid=$last_pid refusing_port=$proxy_port

# ---- 1. the settings name the proxy
fresh_home
site_set_ini WS Proxy "http://127.0.0.1:$good_port"
site_set_ini PLAT Proxy "127.0.0.1:$good_port"
site_start_service
site_wait_platform_link 30
wait_for_log SYS "[HTTP]代理 - http://127.0.0.1:$good_port ([PLAT] Proxy)" 30
for ((i = 0; i < 300; i++)); do (($(heartbeats) >= 1)) && break; sleep 0.1; done
(($(heartbeats) >= 1)) || die "no heartbeat reached the platform through the proxy"
log_text WS | grep -qF "WS代理-http://127.0.0.1:$good_port ([WS] Proxy)" || die "WS.log does not name the proxy"
(($(tunnels proxy) >= 2)) || die "the proxy was asked for $(tunnels proxy) tunnels, not one for the WebSocket and one for HTTPS"
stop_service
say "settings: wss and https through the proxy ($(tunnels proxy) tunnels)"

# ---- 2. the environment names it
before=$(tunnels proxy) beats=$(heartbeats)
fresh_home
export https_proxy="http://127.0.0.1:$good_port"
site_start_service
unset https_proxy
site_wait_platform_link 30
wait_for_log WS "WS代理-http://127.0.0.1:$good_port (https_proxy)" 30
wait_for_log SYS "[HTTP]代理 - http://127.0.0.1:$good_port (https_proxy)" 30
for ((i = 0; i < 300; i++)); do (($(heartbeats) > beats)) && break; sleep 0.1; done
(($(heartbeats) > beats)) || die "no heartbeat reached the platform through the environment's proxy"
(($(tunnels proxy) >= before + 2)) || die "the environment's proxy was not asked for both tunnels"
stop_service
say "https_proxy: wss and https through the proxy"

# ---- 3. a proxy that refuses
beats=$(heartbeats)
announcements=$(site_post /state | grep -oF '10002' | wc -l || true)
fresh_home
export https_proxy="http://127.0.0.1:$refusing_port"
site_start_service
unset https_proxy
wait_for_log WS "[proxy http://127.0.0.1:$refusing_port refused the tunnel to 127.0.0.1:$sim_port: 403 Access violation]" 30
wait_for_log Business "[HTTP]响应异常 - NetHttp Err - CONNECT tunnel failed, response 403 (through proxy http://127.0.0.1:$refusing_port)" 30
(($(heartbeats) == beats)) || die "a heartbeat reached the platform past the refusing proxy"
(($(site_post /state | grep -oF '10002' | wc -l || true) == announcements)) || die "an announcement reached the platform past the refusing proxy"
stop_service
asked=$(tunnels refusing)
say "refusing proxy: named with its 403 in WS.log and Business.log ($asked tunnels refused)"

# ---- 4. no_proxy exempts the platform
fresh_home
export https_proxy="http://127.0.0.1:$refusing_port" no_proxy=127.0.0.1
site_start_service
unset https_proxy no_proxy
site_wait_platform_link 30
wait_for_log WS "WS代理-direct (no_proxy)" 30
wait_for_log SYS "[HTTP]代理 - direct (no_proxy)" 30
for ((i = 0; i < 300; i++)); do (($(heartbeats) > beats)) && break; sleep 0.1; done
(($(heartbeats) > beats)) || die "no heartbeat reached the platform with no_proxy"
(($(tunnels refusing) == asked)) || die "the refusing proxy was asked although no_proxy exempts the platform"
stop_service
say "no_proxy: straight to the platform"
say "PASS"
