# Shell helpers shared by the tests that run the real programs (sourced, not run). The sourcing
# script sets `home` (the service's home folder), `svc_pid` (the service, once started) and a
# `die MESSAGE` of its own before it calls them.

# The text of log/NAME.log (UTF-16LE) as UTF-8 lines; empty while the file does not exist.
log_text() { [[ -f $home/log/$1.log ]] && iconv -f UTF-16LE -t UTF-8 "$home/log/$1.log" 2>/dev/null | tr -d '\r' || true; }
# The text of every file of log NAME, oldest first: the rolled ones (compressed or not yet), then
# the current one; without their byte-order marks.
all_log_text() {
  local f
  for f in "$home/log/$1"_[0-9]*.log*; do
    [[ -f $f ]] || continue
    case $f in
      *.gz) gzip -dc "$f" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\r' || true ;;
      *) iconv -f UTF-16LE -t UTF-8 "$f" 2>/dev/null | tr -d '\r' || true ;;
    esac
  done | sed 's/^\xEF\xBB\xBF//'
  log_text "$1" | sed 's/^\xEF\xBB\xBF//'
}

# stop_process PID: SIGTERM, up to 10 s, then SIGKILL; reaps it. Nothing for an empty or dead PID.
# print_tails LOG... -- FILE...: after a failure, on standard error, the last 30 lines of each of the
# service's logs named (in $home/log) and of each file named that is not empty (in $work).
print_tails() {
  local name logs=1
  for name in "$@"; do
    if [[ $name == -- ]]; then logs=0; continue; fi
    if ((logs)); then
      [[ -f $home/log/$name.log ]] || continue
      echo "----- tail of $name.log"
      log_text "$name" | tail -n 30
    elif [[ -s $work/$name ]]; then
      echo "----- tail of $name"
      tail -n 30 "$work/$name"
    fi
  done >&2
  return 0
}
stop_process() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# site_stop_service: SIGTERM to the service, its end awaited (30 s at most) and its exit status 0.
site_stop_service() {
  kill -TERM "$svc_pid"
  end_within "$svc_pid" 30 "vantrel after SIGTERM"
  svc_pid=''
  ((ended_status == 0)) || die "vantrel exited with status $ended_status after SIGTERM"
}

# site_cleanup STATUS NAME LOGS... [-- FILES...]: the EXIT trap of a site script, given the trap's
# status: stops meter-sim, the service and platform-sim (`field_pid`, `svc_pid`, `sim_pid`), prints
# the tails of LOGS and FILES when the run failed (STATUS or `failed`), and removes the work folder
# (VANTREL_E2E_KEEP=1 keeps it and says where).
site_cleanup() {
  local status=$1 name=$2
  shift 2
  stop_process "${field_pid:-}"
  stop_process "${svc_pid:-}"
  stop_process "${sim_pid:-}"
  if ((status != 0 || ${failed:-0} != 0)); then print_tails "$@"; fi
  if [[ ${VANTREL_E2E_KEEP:-0} == 1 ]]; then echo "$name: work folder kept: $work" >&2; else rm -rf "$work"; fi
}

# end_within PID SECONDS WHAT: waits up to SECONDS for PID to end and reaps it, setting
# `ended_status` to its exit status; dies (after SIGKILL) when WHAT is still running then.
end_within() {
  local pid=$1 i
  for ((i = 0; i < $2 * 10; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    die "$3 still running $2 s later"
  fi
  ended_status=0
  wait "$pid" 2>/dev/null || ended_status=$?
}

# wait_for_log LOG TEXT SECONDS: until TEXT appears in LOG; dies when the service ends first or
# the time runs out.
wait_for_log() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    log_text "$1" | grep -qF -- "$2" && return 0
    kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended while waiting for '$2' in $1.log"
    sleep 0.1
  done
  die "no '$2' in $1.log within $3 s"
}

# free_ports N: N distinct TCP ports with no socket on them, below the kernel's ephemeral range, on
# one line (scripts/free-ports, the one way the scripts choose ports for a program to bind later).
service_test_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
free_ports() { "$service_test_scripts/free-ports" "$@"; }

# ---- A whole site on 127.0.0.1: platform-sim as the platform, the service, meter-sim as the field.
# The sourcing script sets `work` (its temporary folder), `home`, `vantrel`, `platform_sim`,
# `control` (soak-control) and `die`; these functions set `sim_pid`, `sim_port`, `control_port`,
# `svc_pid`, `gateway_port` and `device_port`.

# site_post PATH [BODY]: a request to platform-sim's control port; prints the reply.
site_post() { "$control" post "$control_port" "$@"; }

# site_set_ini SECTION KEY VALUE: one existing key of Config.INI, within its section.
site_set_ini() {
  local ini=$home/Config.INI
  # The value through the environment: awk -v would read its backslashes (C:\tls) as escapes.
  ini_value=$3 awk -v section="[$1]" -v key="$2" '
    function keyOf(l) { sub(/[ \t]*=.*/, "", l); return l }
    { line = $0; sub(/\r$/, "", line) }
    line ~ /^\[/ { current = line }
    current == section && index(line, "=") > 0 && keyOf(line) == key { print key "=" ENVIRON["ini_value"]; found = 1; next }
    { print }
    END { if (!found) exit 1 }' "$ini" >"$ini.new" || die "no key $2 in section [$1] of Config.INI"
  mv "$ini.new" "$ini"
}

# site_start_platform [OPTIONS...]: platform-sim on free ports, with its further options (such as
# --meters FILE). Its heartbeat reply carries no platform time, so the service never sets the
# machine's clock (it would from a "sysTime" 16 s or more away).
site_start_platform() {
  site_launch_platform "$platform_sim" "$@"
  site_post /heartbeat '{"code":200,"msg":"成功"}' >/dev/null || die "platform-sim refused the heartbeat reply"
}

# site_launch_platform PLATFORM_SIM [OPTIONS...]: platform-sim on free ports, waited for until it
# says where it listens (sets sim_pid, sim_port, control_port).
site_launch_platform() {
  local program=$1
  shift
  "$program" --port 0 --control-port 0 "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  local _
  for _ in $(seq 300); do
    grep -q '^platform-sim listening on' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || die "platform-sim did not start"
    sleep 0.1
  done
  read -r sim_port control_port < <(sed -n 's/^platform-sim listening on \([0-9]*\) control \([0-9]*\)$/\1 \2/p' "$work/sim.out") || true
  [[ -n ${control_port:-} ]] || die "platform-sim did not say where it listens"
}

# site_init_home PREPOSE: a fresh home folder whose platform is platform-sim (plain ws:// and http).
site_init_home() {
  "$vantrel" --home "$home" --init-home >/dev/null || die "vantrel --init-home failed"
  site_set_ini WS Url "ws://127.0.0.1:$sim_port/ws"
  site_set_ini PLAT URL "http://127.0.0.1:$sim_port"
  site_set_ini PLAT SN "$1"
}

# site_use_mariadb PORT [DATABASE] [TIMEOUT_MS]: the service stores into DATABASE (default
# vantrel_test) of the test server on PORT, with connect and statement time-outs of TIMEOUT_MS
# (default 3000).
site_use_mariadb() {
  local timeout=${3:-3000}
  printf '[LOCAL]\r\nsType=MySQL\r\nsServer=127.0.0.1\r\niPort=%s\r\nsDataName=%s\r\nsLoginName=root\r\nsLoginPW=\r\niConnTimeOut=%s\r\niExecTimeOut=%s\r\n' \
    "$1" "${2:-vantrel_test}" "$timeout" "$timeout" >"$home/config/Database.ini"
}

# site_start_service [same]: starts vantrel on two ports free at this moment (chosen again, up to
# five times, when one is taken before it binds), or with `same` on the ports Config.INI already
# names; waits for both.
site_start_service() {
  local attempt tries=5
  [[ ${1:-} == same ]] && tries=1
  for ((attempt = 1; attempt <= tries; attempt++)); do
    if [[ ${1:-} != same ]]; then
      read -r gateway_port device_port < <(free_ports 2) || die "no free ports"
      site_set_ini PORT iSockPort_Gateway "$gateway_port"
      site_set_ini PORT iSockPort_Device "$device_port"
    fi
    local before=0
    [[ -f $home/log/SYS.log ]] && before=$(log_text SYS | wc -l)
    "$vantrel" --home "$home" >>"$work/vantrel.out" 2>>"$work/vantrel.err" &
    svc_pid=$!
    local i opened
    for ((i = 0; i < 600; i++)); do
      opened=$(log_text SYS | tail -n +$((before + 1)) | grep -cF -e "TCP端口[$gateway_port]-开启" -e "TCP端口[$device_port]-开启" || true)
      ((opened >= 2)) && break
      kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended before it opened its ports"
      sleep 0.1
    done
    ((opened >= 2)) || die "vantrel did not open its ports within 60 s"
    if ! log_text SYS | tail -n +$((before + 1)) | grep -qF -e "TCP端口[$gateway_port]-开启失败" -e "TCP端口[$device_port]-开启失败"; then
      return 0
    fi
    echo "port $gateway_port or $device_port was taken before the service bound it (try $attempt)" >&2
    stop_process "$svc_pid"
  done
  die "the service could not open its ports"
}

# site_wait_platform_link SECONDS: until platform-sim has a WebSocket client.
site_wait_platform_link() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    site_post /state | grep -q '"connections":[1-9]' && return 0
    sleep 0.1
  done
  die "the service's WebSocket did not connect within $1 s"
}

# site_sanitizer_reports FILE...: prints any sanitizer report in the files; status 1 if there is one.
site_sanitizer_reports() {
  local f found=0
  for f in "$@"; do
    [[ -f $f ]] || continue
    if grep -qE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer' "$f"; then
      grep -E -A20 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer' "$f" | head -n 60
      found=1
    fi
  done
  return $((found == 0 ? 0 : 1))
}
