#!/usr/bin/env bash
# `vantrel --check` against real peers, each failure named by the item it belongs to:
#   1. a working site (platform-sim, a fresh home folder): every item passes, exit status 0, the JSON
#      form agrees, and nothing was written: no log file, no SQLite file, the home folder unchanged;
#      the WebSocket probe sent the platform nothing (no announcement);
#   2. the same site with the service running: passes, the ports "held by the running service",
#      the service still running afterwards (the instance lock was not taken); checked for another
#      home folder with the same ports, the service is named as another home's;
#   3. a port taken by another program: that program and its pid named;
#   4. a platform that refuses the prepose code (platform-sim's heartbeat answer), and one whose
#      time is ten minutes off;
#   5. TLS (scripts/test-ca, platform-sim serving it): the right CA passes, a certificate of an
#      unknown authority and one for another host are named as such;
#   6. the database (scripts/test-mariadb): a refused login, a schema without t_b_device, then a
#      pass; skipped with a line when MariaDB's programs are not installed.
#
# Usage: self-check.sh VANTREL PLATFORM_SIM SOAK_CONTROL TEST_CA TEST_MARIADB
set -euo pipefail
vantrel=$1 platform_sim=$2 control=$3 test_ca=$4 test_mariadb=$5

work=$(mktemp -d /tmp/vantrel-check-XXXXXX)
home=$work/home
dbdir=$work/mariadb
sim_pid='' svc_pid='' holder_pid='' db_started=0
failed=0

say() { echo "self-check: $*"; }
die() { echo "self-check: FAIL: $*" >&2; failed=1; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"

cleanup() {
  local status=$?
  stop_process "$holder_pid"
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  ((db_started)) && "$test_mariadb" stop "$dbdir" >/dev/null 2>&1
  if ((status != 0 || failed != 0)); then
    [[ -s $work/check.out ]] && { echo "----- last check"; cat "$work/check.out"; } >&2
    print_tails SYS -- sim.err vantrel.err
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# run_check: vantrel --check on the home folder, within 60 s; sets check_status, output in check.out.
run_check() {
  check_status=0
  timeout 60 "$vantrel" --home "$home" --check "$@" >"$work/check.out" 2>&1 || check_status=$?
  ((check_status != 124)) || die "vantrel --check did not end within 60 s"
}
# expect_item OK|FAIL NAME TEXT: the last check's line for NAME says OK or FAIL and holds TEXT.
expect_item() {
  local mark=$1
  [[ $mark == OK ]] && mark=ok
  grep -E "^$mark +$2: " "$work/check.out" | grep -qF -- "$3" || die "expected '$1 $2: ...$3...'"
}
expect_status() { ((check_status == $1)) || die "vantrel --check ended with $check_status, expected $1"; }
heartbeat_at() {  # heartbeat_at OFFSET_SECONDS: platform-sim's heartbeat carries a time that far off
  local when
  when=$(date -d "@$(($(date +%s) + $1))" '+%Y-%m-%d %H:%M:%S')
  site_post /heartbeat "{\"code\":200,\"msg\":\"成功\",\"data\":{\"sysTime\":\"$when\"}}" >/dev/null ||
    die "platform-sim refused the heartbeat reply"
}
restart_platform() {  # restart_platform [OPTIONS...]: a new platform-sim, the home folder pointed at it
  stop_process "$sim_pid"
  site_start_platform "$@"
}
use_platform() {  # use_platform SCHEME-SUFFIX HOST: ws/http plus SUFFIX ("" or "s") at HOST:sim_port
  site_set_ini WS Url "ws$1://$2:$sim_port/ws"
  site_set_ini PLAT URL "http$1://$2:$sim_port"
}

# ---- 1. a working site, nothing written
site_start_platform
site_init_home P9001
read -r gateway_port device_port < <(free_ports 2) || die "no free ports"
site_set_ini PORT iSockPort_Gateway "$gateway_port"
site_set_ini PORT iSockPort_Device "$device_port"
heartbeat_at 0
# Every entry, and each file's size and time (the log folder's own time moves with the probe file).
home_state() { (cd "$home" && { find . -type d; find . -type f -printf '%p %s %T@\n'; } | sort); }
before=$(home_state)
run_check
expect_status 0
for item in settings gateway_port device_port database platform_https clock websocket log_folder; do
  expect_item OK "$item" ""
done
grep -qx "all checks passed" "$work/check.out" || die "no 'all checks passed' line"
after=$(home_state)
[[ $before == "$after" ]] || die "the check changed the home folder: $(diff <(echo "$before") <(echo "$after") || true)"
# The WebSocket probe announced nothing: platform-sim received no text on it.
site_post /state | grep -q '"ws":\[\]' || die "the check's WebSocket sent the platform something: $(site_post /state)"
run_check --json
expect_status 0
python3 - "$work/check.out" <<'EOF' || die "the JSON form is not one object with ok and text per check"
import json, sys
report = json.load(open(sys.argv[1]))
names = ["settings", "gateway_port", "device_port", "database", "platform_https", "clock", "websocket", "log_folder"]
assert all(report[n]["ok"] is True and report[n]["text"] for n in names), report
assert report["passed"] is True
EOF
say "a working site passes and nothing is written"

# ---- 2. beside the running service
site_start_service same
run_check
expect_status 0
expect_item OK gateway_port "port $gateway_port is held by the running service (pid $svc_pid)"
expect_item OK device_port "port $device_port is held by the running service (pid $svc_pid)"
expect_item OK database "t_b_device can be read"
kill -0 "$svc_pid" 2>/dev/null || die "the service ended while the check ran"
# Another home folder with the same ports: the running service is not its own.
mkdir -p "$work/other/config"
cp "$home/Config.INI" "$work/other/"
cp "$home/config/Database.ini" "$work/other/config/"
check_status=0
"$vantrel" --home "$work/other" --check >"$work/check.out" 2>&1 || check_status=$?
expect_status 1
expect_item FAIL gateway_port "port $gateway_port is taken by another vantrel (pid $svc_pid), the service of another home folder"
stop_process "$svc_pid"
svc_pid=''
say "beside the running service: its ports named as its own"

# ---- 3. a port taken by another program
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("0.0.0.0", int(sys.argv[1]))); s.listen(); print("listening", flush=True); time.sleep(120)' \
  "$gateway_port" >"$work/holder.out" &
holder_pid=$!
for _ in $(seq 50); do grep -q listening "$work/holder.out" && break; sleep 0.1; done
run_check
expect_status 1
expect_item FAIL gateway_port "port $gateway_port is taken by another program: python3 (pid $holder_pid)"
expect_item OK device_port "can be opened"
stop_process "$holder_pid"
holder_pid=''
say "a taken port names its holder"

# ---- 4. the platform refuses the prepose code; its clock is ten minutes off
site_post /heartbeat '{"code":404,"msg":"前置编码不存在"}' >/dev/null || die "platform-sim refused the heartbeat reply"
run_check
expect_status 1
expect_item FAIL platform_https 'refuses the heartbeat for prepose code "P9001" (code 404: 前置编码不存在)'
heartbeat_at -600
run_check
expect_status 1
expect_item OK platform_https "answers the heartbeat"
# The platform's time is taken when the reply is set and read a moment later (seconds later under a
# sanitizer on a busy machine): 600 s and a few more.
grep -E "^FAIL +clock: " "$work/check.out" | grep -qE "this machine's clock is 6(0[0-9]|1[0-9]) s ahead of the platform's" ||
  die "expected 'FAIL clock: ...this machine's clock is 600 to 619 s ahead of the platform's...': $(grep clock "$work/check.out")"
say "an unknown prepose code and a platform ten minutes off are named"

# ---- 5. TLS: the right CA, an unknown authority, another host's certificate
"$test_ca" "$work/tls" >/dev/null
site_set_ini TLS CAFile "$work/tls/ca.pem"
restart_platform --cert "$work/tls/server.pem" --key "$work/tls/server.key"
use_platform s 127.0.0.1
heartbeat_at 0
run_check
expect_status 0
expect_item OK websocket "the WebSocket upgrade at wss://127.0.0.1:$sim_port/ws succeeds"
restart_platform --cert "$work/tls/rogue.pem" --key "$work/tls/rogue.key"
use_platform s 127.0.0.1
run_check
expect_status 1
expect_item FAIL platform_https "certificate refused: unknown authority"
expect_item FAIL websocket "certificate"
restart_platform --cert "$work/tls/other.pem" --key "$work/tls/other.key"
use_platform s 127.0.0.1
run_check
expect_status 1
expect_item FAIL platform_https 'certificate refused: wrong host: the platform'"'"'s certificate is not made out to "127.0.0.1"'
say "TLS: the right CA passes, an unknown authority and a wrong host are named"
restart_platform --cert "$work/tls/server.pem" --key "$work/tls/server.key"
use_platform s 127.0.0.1
heartbeat_at 0

# ---- 6. the database: a refused login, no t_b_device, then a pass
if ! command -v mariadbd >/dev/null || ! command -v mariadb-install-db >/dev/null; then
  say "SKIP the database part: MariaDB's programs are not installed"
  exit 0
fi
"$test_mariadb" start "$dbdir" >"$work/mariadb.out" 2>&1 || { cat "$work/mariadb.out" >&2; die "the test MariaDB did not start"; }
db_started=1
db_port=$(cat "$dbdir/port")
printf '[LOCAL]\r\nsType=MySQL\r\nsServer=127.0.0.1\r\niPort=%s\r\nsDataName=vantrel_test\r\nsLoginName=nobody\r\nsLoginPW=wrong\r\niConnTimeOut=3000\r\niExecTimeOut=3000\r\n' \
  "$db_port" >"$home/config/Database.ini"
run_check
expect_status 1
expect_item FAIL database "refused the login of user \"nobody\""
site_use_mariadb "$db_port" vantrel_test
run_check
expect_status 1
expect_item FAIL database "has no readable table t_b_device"
mariadb --no-defaults --socket="$(cat "$dbdir/socket")" --user=root vantrel_test \
  -e "CREATE TABLE t_b_device (SN VARCHAR(32) PRIMARY KEY)"
run_check
expect_status 0
expect_item OK database "the MySQL database vantrel_test opens and t_b_device can be read (0 meters)"
say "the database: a refused login and a missing table are named, a sound one passes"
