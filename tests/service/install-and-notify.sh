#!/usr/bin/env bash
# The real vantrel's --install and --uninstall, into a temporary unit folder only (never systemd's
# own; a unit outside it is never reloaded or enabled), run as an existing user (daemon: no test
# creates a user), the unit checked by systemd-analyze verify and its exposure measured by
# systemd-analyze security;
# then a run under a stand-in for systemd's notification socket: READY=1 and STOPPING=1 arrive, and
# the state file in the home folder says running, then stopped, with the service's pid.
# Usage: install-and-notify.sh PATH_TO_VANTREL
set -euo pipefail
vantrel=$(readlink -f "$1")
tmp=$(mktemp -d /tmp/vantrel-install-XXXXXX)
home="$tmp/home dir"  # a space, so the unit's quoting is checked by systemd itself
units=$tmp/units
socket=$tmp/notify.sock
messages=$tmp/messages
listener=
service=
cleanup() {
  if [[ -n $service ]]; then kill -KILL "$service" 2>/dev/null || true; fi
  if [[ -n $listener ]]; then kill "$listener" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$units"
chmod 755 "$tmp"  # the service's user must reach its home folder

fail() { echo "FAIL: $*" >&2; exit 1; }
sys_log() { [[ -f $home/log/SYS.log ]] && iconv -f UTF-16LE -t UTF-8 "$home/log/SYS.log" | tr -d '\r' || true; }
has_sys_line() { sys_log | grep -q -- "\]:$1\$"; }

"$vantrel" --home "$home" --init-home >/dev/null
sed -i 's/^iSockPort_Gateway=.*/iSockPort_Gateway=0/; s/^iSockPort_Device=.*/iSockPort_Device=0/' "$home/Config.INI"

# --- install ---
unit=$units/TAVOPlatVantrel.service
status=0
err=$("$vantrel" --install --unit-dir "$units" --home "$home" --user vantrel-no-such-user 2>&1 >/dev/null) || status=$?
[[ $status -ne 0 ]] && grep -qF "there is no user vantrel-no-such-user" <<<"$err" || fail "--user of a missing user: status $status, said: $err"
[[ -z $(ls -A "$units") ]] || fail "a unit was written for a missing user"
out=$("$vantrel" --install --unit-dir "$units" --home "$home" --user daemon) || fail "--install exited with $?"
grep -qxF "wrote unit $unit" <<<"$out" || fail "--install printed: $out"
grep -qxF "gave $home and its files to user daemon" <<<"$out" || fail "--install printed: $out"
if [[ -d /run/systemd/system ]]; then
  grep -qF "is not systemd's unit folder" <<<"$out" || fail "--install printed: $out"
else
  grep -qF "systemd is not running here: the unit was written" <<<"$out" || fail "--install printed: $out"
fi
[[ -f $unit ]] || fail "no unit written"
grep -qxF "ExecStart=$vantrel --home \"$home\"" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qxF "Description=Corvel(电控前置)服务程序，提供通讯服务、业务服务等" "$unit" || fail "Description"
grep -qxF "Type=notify" "$unit" || fail "Type"
grep -qxF "User=daemon" "$unit" || fail "User"
grep -qxF "AmbientCapabilities=CAP_SYS_TIME" "$unit" || fail "AmbientCapabilities"
grep -qxF "CapabilityBoundingSet=CAP_SYS_TIME" "$unit" || fail "CapabilityBoundingSet"
grep -qxF "ReadWritePaths=\"$home\"" "$unit" || fail "ReadWritePaths: $(grep ReadWritePaths "$unit")"
owners=$(find "$home" -printf '%u\n' | sort -u)
[[ $owners == daemon ]] || fail "the home folder's files belong to: $owners"
# verify loads the unit as systemd would (syntax, the executable exists). It must print nothing:
# a warning would mean systemd reads the unit otherwise than written.
verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
has_sys_line ServiceBeforeInstall && has_sys_line ServiceAfterInstall || fail "install lines missing in SYS.log"
# The exposure systemd itself gives the unit (offline: it reads the file, not a running manager).
security=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || fail "systemd-analyze security: $security"
exposure=$(grep -o 'Overall exposure level for [^:]*: [0-9.]* [A-Z]*' <<<"$security") || fail "no exposure figure: $security"
echo "install-and-notify: $exposure"

out=$("$vantrel" --install --unit-dir "$units" --home "$home" --user daemon) || fail "second --install exited with $?"
grep -qxF "replaced unit $unit" <<<"$out" || fail "second --install printed: $out"

# --- uninstall ---
out=$("$vantrel" --uninstall --unit-dir "$units" --home "$home") || fail "--uninstall exited with $?"
grep -qxF "removed unit $unit" <<<"$out" || fail "--uninstall printed: $out"
[[ ! -e $unit ]] || fail "the unit is still there"
has_sys_line ServiceBeforeUninstall && has_sys_line ServiceAfterUninstall || fail "uninstall lines missing"
status=0
err=$("$vantrel" --uninstall --unit-dir "$units" --home "$home" 2>&1 >/dev/null) || status=$?
[[ $status -ne 0 ]] || fail "--uninstall of a missing unit exited 0"
grep -qF "service TAVOPlatVantrel is not installed" <<<"$err" || fail "--uninstall of a missing unit said: $err"
[[ -z $(ls -A "$units") ]] || fail "left in the unit folder: $(ls -A "$units")"
[[ ! -e $home/vantrel.state ]] || fail "--install/--uninstall wrote the state file"

# A second instance on the machine: its own unit name beside the first; a name that could leave
# the unit folder is refused.
out=$("$vantrel" --install --unit-dir "$units" --home "$home" --user daemon --service-name vantrel-site2) || fail "--install --service-name exited with $?"
[[ -f $units/vantrel-site2.service ]] || fail "no unit vantrel-site2.service: $(ls -A "$units")"
"$vantrel" --uninstall --unit-dir "$units" --home "$home" --service-name vantrel-site2 >/dev/null || fail "--uninstall --service-name failed"
status=0
err=$("$vantrel" --install --unit-dir "$units" --home "$home" --user daemon --service-name ../escape 2>&1 >/dev/null) || status=$?
[[ $status -ne 0 ]] && grep -qF "not a valid service name" <<<"$err" || fail "--service-name ../escape: status $status, said: $err"
[[ -z $(ls -A "$units") && ! -e $units/../escape.service ]] || fail "left behind: $(ls -A "$units")"

# --- a run under a notification socket ---
# The listener writes each datagram as one line, its line breaks shown as "|"; it gives up after
# 60 s without a message.
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(60)
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        out.write(data.rstrip(b"\n").replace(b"\n", b"|") + b"\n")
' "$socket" "$messages" &
listener=$!
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
[[ -S $socket ]] || fail "the listener did not bind $socket"
touch "$messages"

wait_message() {  # wait_message REGEX: up to 30 s for a message matching it
  for _ in $(seq 300); do
    grep -qE -- "$1" "$messages" && return 0
    sleep 0.1
  done
  fail "no message matching '$1'; received: $(cat "$messages")"
}
state_is() { [[ $(cat "$home/vantrel.state" 2>/dev/null) == "state=$1"$'\n'"pid=$2" ]]; }

NOTIFY_SOCKET=$socket "$vantrel" --home "$home" &
service=$!
wait_message '^READY=1\|STATUS='
state_is running "$service" || fail "state file while running: $(cat "$home/vantrel.state")"
wait_message '^STATUS=Running: '

# A second copy ends at once and leaves the state file alone.
timeout 10 "$vantrel" --home "$home" || fail "second copy exited with $?"
state_is running "$service" || fail "state file after a second copy: $(cat "$home/vantrel.state")"

kill -TERM "$service"
for _ in $(seq 300); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
kill -0 "$service" 2>/dev/null && { kill -KILL "$service"; fail "still running 30 s after SIGTERM"; }
status=0
wait "$service" || status=$?
pid=$service
service=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
wait_message '^STOPPING=1\|STATUS='
state_is stopped "$pid" || fail "state file after the stop: $(cat "$home/vantrel.state")"
# In order: starting, ready, stopping.
order=$(grep -nE '^(STATUS=Starting|READY=1|STOPPING=1)' "$messages" | cut -d'|' -f1 | cut -d: -f2)
[[ $order == $'STATUS=Starting\nREADY=1\nSTOPPING=1' ]] || fail "messages in this order: $order"
has_sys_line ServiceStop || fail "no ServiceStop in SYS.log"
echo "install-and-notify: OK"
