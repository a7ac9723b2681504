# Shell helpers shared by the tests that run the real programs (sourced, not run). The sourcing
# script sets `home` (the service's home folder), `svc_pid` (the service, once started) and a
# `die MESSAGE` of its own before it calls them.

# The text of log/NAME.log (UTF-16LE) as UTF-8 lines; empty while the file does not exist.
log_text() { [[ -f $home/log/$1.log ]] && iconv -f UTF-16LE -t UTF-8 "$home/log/$1.log" 2>/dev/null | tr -d '\r' || true; }

# stop_process PID: SIGTERM, up to 10 s, then SIGKILL; reaps it. Nothing for an empty or dead PID.
stop_process() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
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
