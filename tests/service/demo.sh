#!/usr/bin/env bash
# The demonstration that scripts/run starts on a fresh home: within 30 s the meter links are up,
# platform commands are answered and every meter has a stored reading; SIGINT (Ctrl-C) stops it
# and leaves none of its processes behind.
# Usage: demo.sh DEMO_SCRIPT BUILD_BIN_DIR
set -euo pipefail
demo=$1 bin=$2
work=$(mktemp -d /tmp/vantrel-demo-XXXXXX)
home=$work/home-demo
demo_pid='' pgid=''
cleanup() {
  # The demonstration and everything it started share its process group.
  [[ -n $pgid ]] && kill -KILL -- "-$pgid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "demo: FAIL: $*" >&2; cat "$work/demo.out" >&2; exit 1; }

# With job control on, the background demonstration takes SIGINT as it would from a terminal (a
# script's background jobs otherwise ignore it).
set -m
"$demo" "$bin" "$home" >"$work/demo.out" 2>&1 &
demo_pid=$!
pgid=$demo_pid
set +m
ok=0
for _ in $(seq 300); do
  if grep -q 'meter links 2/2 up | meters with a stored reading 5 of 5' "$work/demo.out" &&
     grep -qE 'answered [1-9][0-9]* \(ok [1-9]' "$work/demo.out"; then ok=1; break; fi
  kill -0 "$demo_pid" 2>/dev/null || die "the demonstration ended on its own"
  sleep 0.1
done
((ok)) || die "no links up, commands answered and readings stored within 30 s"
kill -INT "$demo_pid"
for _ in $(seq 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo_pid" 2>/dev/null && die "the demonstration did not stop within 30 s of SIGINT"
wait "$demo_pid" || die "the demonstration did not exit with status 0 after SIGINT"
demo_pid=''
left=$(pgrep -g "$pgid" || true)
[[ -z $left ]] || die "processes left behind: $(pgrep -ag "$pgid")"
grep -q '^demo: stopped' "$work/demo.out" || die "no closing line"
echo "demo: OK: $(grep '^service ' "$work/demo.out" | tail -n 1)"
