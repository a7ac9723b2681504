#!/usr/bin/env bash
# Starts the real vantrel on a fresh home folder, checks its first log lines and the single-instance
# guard, stops it with SIGTERM (or SIGINT) and checks that it exits 0 and logs its stop.
# Usage: run-and-stop.sh PATH_TO_VANTREL [TERM|INT]
set -euo pipefail
vantrel=$1
signal=${2:-TERM}
home=$(mktemp -d /tmp/vantrel-e2e-XXXXXX)
trap 'rm -rf "$home"' EXIT

fail() { echo "FAIL: $*" >&2; [[ -f $home/log/SYS.log ]] && iconv -f UTF-16LE -t UTF-8 "$home/log/SYS.log" >&2; exit 1; }
sys_log() { [[ -f $home/log/SYS.log ]] && iconv -f UTF-16LE -t UTF-8 "$home/log/SYS.log" | tr -d '\r' || true; }
wait_for() {  # wait_for TEXT: up to 10 s for a SYS.log line ending in TEXT
  for _ in $(seq 100); do
    sys_log | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "no line '$1' in SYS.log"
}

"$vantrel" --home "$home" --init-home >/dev/null
[[ -f $home/Config.INI && -f $home/config/Database.ini ]] || fail "--init-home did not write the files"
# Ports 0: this test must not depend on the default ports being free.
sed -i 's/^iSockPort_Gateway=.*/iSockPort_Gateway=0/; s/^iSockPort_Device=.*/iSockPort_Device=0/' "$home/Config.INI"

# [LIMIT] iIoThreads sets the I/O threads of each port: four more threads a port, eight in all, when
# it goes from 1 to 5 (the fewest threads seen in a second, so that a passing helper thread does not count).
if [[ $signal == TERM ]]; then
  threads_with() {  # threads_with N: the service's threads with iIoThreads=N
    local fewest=1000000 n i
    sed -i "s/^iIoThreads=.*/iIoThreads=$1/" "$home/Config.INI"
    "$vantrel" --home "$home" &
    pid=$!
    wait_for "]:内存占用: "
    for i in $(seq 10); do
      n=$(ls "/proc/$pid/task" | wc -l)
      ((n < fewest)) && fewest=$n
      sleep 0.1
    done
    kill -TERM "$pid"
    for i in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "still running 30 s after SIGTERM with iIoThreads=$1"; }
    wait "$pid" || fail "exit status $? after SIGTERM with iIoThreads=$1"
    : >"$home/log/SYS.log"
    echo "$fewest"
  }
  grep -q '^iIoThreads=0$' "$home/Config.INI" || fail "--init-home did not write iIoThreads=0"
  one=$(threads_with 1)
  five=$(threads_with 5)
  ((five - one == 8)) || fail "iIoThreads 1 -> 5 gave $one -> $five threads, not 8 more"
  sed -i "s/^iIoThreads=.*/iIoThreads=0/" "$home/Config.INI"
fi

"$vantrel" --home "$home" &
pid=$!
wait_for "]:Corvel(电表前置) - "
wait_for "]:读取配置参数-$home/Config.INI"
wait_for "]:读取配置参数-OK"
wait_for "]:GAppFactory.Factory Succ"
wait_for "]:内存占用: "
wait_for "]:TCP端口[0]-开启成功-监听["

# A second copy on the same home ends at once, silently.
out=$(timeout 10 "$vantrel" --home "$home" 2>&1) || fail "second copy exited with $?"
[[ -z $out ]] || fail "second copy printed: $out"
kill -0 "$pid" || fail "the first copy is gone"

kill -"$signal" "$pid"
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "still running 30 s after SIG$signal"; }
status=0
wait "$pid" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status after SIG$signal"
# The stop: "ServiceStop", then both ports closing, then "ServiceDestroy" last.
tail4=$(sys_log | tail -n 4 | sed 's/^\[[^]]*\]\[[^]]*\]\[MSG\]://')
expected=$'ServiceStop\nTCP端口[0]关闭成功\nTCP端口[0]关闭成功\nServiceDestroy'
[[ $tail4 == "$expected" ]] || fail "the stop logged: $tail4"
echo "run-and-stop ($signal): OK"
