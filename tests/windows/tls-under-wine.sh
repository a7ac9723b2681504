#!/usr/bin/env bash
# The Windows build's TLS refusals under wine64: Vantrel.exe in a console, its platform a Linux
# platform-sim serving wss:// and https:// with throw-away certificates (scripts/test-ca). For each
# certificate the service must not trust (an authority nobody named, another host's name, an
# authority that only [TLS] CAFile names while CAFile is empty) both the WebSocket (SChannel) and
# the HTTPS calls (WinHTTP) refuse the server with a line that says why, and the platform receives
# nothing: no announcement, no request body. With [TLS] Verify=0 the same untrusted server is used,
# with the line that says so. The trusted case is the whole end-to-end run of site-under-wine.sh.
# Where wine64 cannot run at all, one plain line says so and the run is skipped.
#
# Usage: tls-under-wine.sh BUILD_WINDOWS_DIR LINUX_BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
service=$build/bin/Vantrel.exe
platform_sim=$linux/bin/platform-sim
control=$linux/tests/soak-control
for f in "$service" "$platform_sim" "$control"; do
  [[ -f $f ]] || { echo "tls under wine: FAIL: $f is missing" >&2; exit 1; }
done

say() { echo "tls under wine: $*"; }
die() { echo "tls under wine: FAIL: $*" >&2; exit 1; }
source "$here/../service/service-test-lib.sh"
source "$here/wine-prefix.sh"

sim_pid='' run_pid='' work='' home=''
cleanup() {
  local status=$?
  stop_process "$run_pid"
  if ((status != 0)); then print_tails WS Business SYS -- sim.err; fi
  cleanup_wine_prefix
  stop_process "$sim_pid"
  rm -rf "$work"
}
start_wine_prefix "the TLS refusals of Vantrel.exe under wine"
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-wine-tls.XXXXXX")
trap cleanup EXIT
"$root/scripts/test-ca" "$work/ca" >/dev/null

home=$prefix/drive_c/site
mkdir -p "$home" "$prefix/drive_c/tls"
cp "$service" "$home/Vantrel.exe"
cp "$work/ca/ca.pem" "$prefix/drive_c/tls/ca.pem"
out=$(cd "$home" && timeout 120 "$wine" 'C:\site\Vantrel.exe' --init-home 2>&1) || die "Vantrel.exe --init-home: $out"
read -r gateway_port device_port < <(free_ports 2) || die "no free ports"
site_set_ini PORT iSockPort_Gateway "$gateway_port"
site_set_ini PORT iSockPort_Device "$device_port"
site_set_ini PLAT SN P-TLS

# case CERTIFICATE CAFILE VERIFY WS_TEXT HTTP_TEXT: one run against platform-sim serving CERTIFICATE.
case_run() {
  local cert=$1 cafile=$2 verify=$3 ws_text=$4 http_text=$5
  stop_process "$sim_pid"
  site_launch_platform "$platform_sim" --cert "$work/ca/$cert.pem" --key "$work/ca/$cert.key"
  site_set_ini WS Url "wss://127.0.0.1:$sim_port/ws"
  site_set_ini PLAT URL "https://127.0.0.1:$sim_port"
  site_set_ini TLS CAFile "$cafile"
  site_set_ini TLS Verify "$verify"
  rm -rf "$home/log"
  (cd "$home" && exec timeout 240 "$wine" 'C:\site\Vantrel.exe' >"$work/run.out" 2>&1) &
  run_pid=$!
  # Vantrel.exe's start under wine takes seconds on a quiet machine, and once took over a minute on
  # two processors shared with a sanitizer build and another run's wine.
  local deadline=$((SECONDS + 150)) ws='' http=''
  while ((SECONDS < deadline)); do
    ws=$(log_text WS | grep -F -- "$ws_text" | head -n 1 || true)
    http=$(log_text Business | grep -F -- "$http_text" | head -n 1 || true)
    [[ -n $ws && -n $http ]] && break
    sleep 0.3
  done
  if [[ -z $ws || -z $http ]]; then
    echo "tls under wine: WS.log so far:" >&2
    log_text WS | tail -n 20 >&2 || true
    echo "tls under wine: SYS.log so far:" >&2
    log_text SYS | tail -n 20 >&2 || true
  fi
  [[ -n $ws ]] || die "$cert (CAFile '$cafile', Verify=$verify): no '$ws_text' in WS.log within 150 s"
  [[ -n $http ]] || die "$cert (CAFile '$cafile', Verify=$verify): no '$http_text' in Business.log within 150 s"
  local state
  state=$(site_post /state)
  stop_process "$run_pid"
  run_pid=''
  timeout 60 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
  if [[ $verify == 1 ]]; then
    grep -qF '"ws":[]' <<<"$state" || die "$cert: the platform received a WebSocket text from a refused connection: $state"
    grep -qF '"http":[]' <<<"$state" || die "$cert: the platform received a request over a refused connection: $state"
  fi
  say "$cert (CAFile '${cafile:-none}', Verify=$verify): ${ws#*]:}"
  say "  https: ${http#*]:}"
}

ca='C:\tls\ca.pem'
neither="the server's certificate is trusted neither by Windows nor by [TLS] CAFile"
case_run rogue "$ca" 1 "WSError - Err 127.0.0.1:" "$neither"
log_text WS | grep -qF "$neither" || die "rogue: the WebSocket refused it for another reason: $(log_text WS | grep WSError | head -n 1)"
case_run other "$ca" 1 "made out to another host name or address" "made out to another host name or address"
case_run server "" 1 "WSError - Err 127.0.0.1:" "[HTTP]响应异常 - NetHttp Err - "
log_text WS | grep -qF "the server's certificate is refused" || die "no CAFile: the WebSocket refused it for another reason: $(log_text WS | grep WSError | head -n 1)"
case_run rogue "$ca" 0 "WS连接-127.0.0.1:" "[HTTP]响应 - {"
log_text WS | grep -qF "WS连接-未校验服务器证书([TLS] Verify=0)" || die "Verify=0: WS.log does not say the certificate went unchecked"
say "OK"
