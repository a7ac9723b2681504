#!/usr/bin/env bash
# A crash leaves a report: the real service, started in a temporary current folder, is sent SIGSEGV;
# it ends as a crash (status 128+11) and leaves a non-empty report with a backtrace in EurekaLog
# below that current folder, not in its home folder. Then, when given, the test build whose worker
# overflows its stack at its first wait (vantrel-stack-overflow) runs in another current folder:
# it ends as a crash too, and its report names the signal, a thread other than the main one and the
# function that overflowed.
#
# Usage: crash-report.sh VANTREL [VANTREL_STACK_OVERFLOW]
set -euo pipefail
vantrel=$(realpath "$1")
overflowing=${2:+$(realpath "$2")}
work=$(mktemp -d /tmp/vantrel-crash-XXXXXX)
home=$work/home
cwd=$work/current
svc_pid=''

die() { echo "crash-report: FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"
cleanup() {
  stop_process "$svc_pid"
  [[ ${VANTREL_E2E_KEEP:-0} == 1 ]] && echo "kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
ulimit -c 0  # the system's core dump is not what this test looks at

mkdir -p "$cwd"
"$vantrel" --home "$home" --init-home >/dev/null || die "vantrel --init-home failed"
# Nothing reaches out: ports of the system's choosing, a platform that is not there.
site_set_ini PORT iSockPort_Gateway 0
site_set_ini PORT iSockPort_Device 0
site_set_ini WS Url "ws://127.0.0.1:9/ws"
site_set_ini PLAT URL "http://127.0.0.1:9"

(cd "$cwd" && exec "$vantrel" --home "$home") >"$work/out" 2>"$work/err" &
svc_pid=$!
wait_for_log SYS "GAppFactory.Factory Succ" 30
log_text SYS | grep -qF "[崩溃报告]目录 - $cwd/EurekaLog" || die "SYS.log does not say where crash reports go"

kill -SEGV "$svc_pid"
end_within "$svc_pid" 60 "vantrel after SIGSEGV (a crash report that hangs?)"
status=$ended_status
svc_pid=''
# ldd's output is read whole first: a `grep -q` in the pipe would leave ldd writing to a closed
# pipe, and under pipefail the SIGPIPE would make the test take the wrong branch.
libraries=$(ldd "$vantrel")
if grep -qE 'lib(a|t)san' <<<"$libraries"; then
  # A sanitizer's own handler takes the signal on after the report and ends the process its way.
  ((status != 0)) || die "the service ended with status 0 after SIGSEGV"
else
  ((status == 128 + 11)) || die "the service ended with status $status, not as a crash (139)"
fi
shopt -s nullglob
reports=("$cwd"/EurekaLog/vantrel-*.txt)
((${#reports[@]} == 1)) || die "expected one report in $cwd/EurekaLog, found ${#reports[@]}"
report=${reports[0]}
[[ -s $report ]] || die "the report is empty"
grep -q '^signal: 11 SIGSEGV' "$report" || die "the report does not name the signal: $(head -n 3 "$report")"
grep -q '^backtrace:$' "$report" || die "the report has no backtrace"
grep -q "^home: $home\$" "$report" || die "the report does not name the home folder"
(($(sed -n '/^backtrace:$/,/^memory map:$/p' "$report" | wc -l) > 3)) || die "the backtrace is empty"
grep -qF "report written to EurekaLog/" "$work/err" || die "standard error does not name the report"
[[ -e $home/EurekaLog ]] && die "a report went to the home folder instead of the current one"
echo "crash-report: $(basename "$report"), $(wc -c <"$report") bytes; OK"
[[ -n $overflowing ]] || exit 0

# ---- a stack overflow on a worker thread, in the same home folder
cwd=$work/overflow
mkdir -p "$cwd"
(cd "$cwd" && exec "$overflowing" --home "$home") >"$work/out" 2>"$work/err" &
svc_pid=$!
end_within "$svc_pid" 60 "the service whose worker overflows its stack"
svc_pid=''
status=$ended_status
if grep -qE 'lib(a|t)san' <<<"$libraries"; then
  ((status != 0)) || die "the service ended with status 0 after its worker's stack overflowed"
else
  ((status == 128 + 11)) || die "the service ended with status $status after its worker's stack overflowed, not as a crash (139)"
fi
reports=("$cwd"/EurekaLog/vantrel-*.txt)
((${#reports[@]} == 1)) || die "expected one report of the stack overflow in $cwd/EurekaLog, found ${#reports[@]}: $(tail -n 5 "$work/err")"
report=${reports[0]}
grep -qE '^signal: 11 SIGSEGV \(code [0-9]+, address 0x' "$report" || die "the report does not name the fault: $(head -n 3 "$report")"
process=$(sed -n 's/^process: \([0-9]*\)$/\1/p' "$report")
thread=$(sed -n 's/^thread: \([0-9]*\).*$/\1/p' "$report")
[[ -n $thread && $thread != "$process" ]] || die "the report does not name a thread other than the main one ($thread, process $process)"
# Read whole first, as ldd's output above: `grep -q` leaving early would end sed with SIGPIPE.
frames=$(sed -n '/^backtrace:$/,/^memory map:$/p' "$report")
grep -q OverflowTheStack <<<"$frames" || die "the backtrace does not name the function that overflowed"
grep -qF "report written to EurekaLog/" "$work/err" || die "standard error does not name the report of the stack overflow"
echo "crash-report: stack overflow on thread $thread of process $process: $(basename "$report"), $(wc -c <"$report") bytes; OK"
