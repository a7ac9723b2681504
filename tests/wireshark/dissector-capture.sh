#!/usr/bin/env bash
# Checks the Wireshark dissector (tools/wireshark/vantrel.lua) against the service's own decoding: a
# site on 127.0.0.1 (platform-sim, the service, meter-sim with a gateway and a 4G meter sending junk
# ahead of every reply and every reply in pieces) is captured by tshark on loopback, together with a
# frame and an envelope whose CRC is wrong from a small extra sender. The capture is then decoded with
# the dissector and every message compared with what the service logged in Business.log: each frame
# it sent (the exact bytes, and the meter and command of the command behind them) and each reply it
# decoded (the meter, the command and the JSON handed to the platform). The bad CRCs must be flagged.
# Skipped (77) where tshark is missing or cannot capture on loopback (not root).
# Usage: dissector-capture.sh VANTREL PLATFORM_SIM METER_SIM SOAK_CONTROL DISSECTOR_LUA
set -euo pipefail
vantrel=$1 platform_sim=$2 meter_sim=$3 control=$4 dissector=$5
skip() { echo "dissector-capture: SKIP: $*"; exit 77; }
command -v tshark >/dev/null || skip "tshark is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
[[ $(id -u) == 0 ]] || skip "capturing on loopback needs root"

work=$(mktemp -d /tmp/vantrel-dissector-XXXXXX)
home=$work/home
sim_pid='' svc_pid='' field_pid='' cap_pid=''
say() { echo "dissector-capture: $*"; }
die() { echo "dissector-capture: FAIL: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../service/service-test-lib.sh"
cleanup() {
  local status=$?
  stop_process "$field_pid"
  [[ -n $cap_pid ]] && kill -INT "$cap_pid" 2>/dev/null && wait "$cap_pid" 2>/dev/null || true
  stop_process "$svc_pid"
  stop_process "$sim_pid"
  ((status == 0)) || print_tails Business DEVICE GATAWAY -- field.out field.err tshark.err decoded.txt
  if [[ ${VANTREL_DISSECTOR_KEEP:-0} == 1 ]]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

prepose=P7200
gateway_id=0A1B2C
meter_gw=123456789012     # way 2
meter_err=000000000301    # way 0: answers every command with an error reply
meter_4g=981234567890

site_start_platform
record() { printf '{"concentratorCode":"%s","electricDeviceNum":"%s","channelNum":"%s","updateTime":"2024-01-01 00:00:00","networkType":%s}' "$@"; }
site_post /meters "[$(record $gateway_id $meter_err A1B1 2),$(record $gateway_id $meter_gw A3B3 2),$(record '' $meter_4g '' 1)]" |
  grep -q '"ok":true' || die "platform-sim refused the meter list"
site_init_home "$prepose"
site_set_ini PORT iTimeout 2000
site_start_service
wait_for_log Business "[HTTP]重载设备信息 - 成功" 30

# The capture: only the test's own two ports.
# It prints a line per packet (-P) as well: the capture has begun once it shows an empty connection
# of the test's own ("Capturing on" comes before the first packets are taken for certain).
tshark -i lo -f "tcp port $gateway_port or tcp port $device_port" -w "$work/capture.pcapng" -P -l >"$work/tshark.out" 2>"$work/tshark.err" &
cap_pid=$!
for _ in $(seq 100); do grep -q "Capturing on" "$work/tshark.err" && break; kill -0 "$cap_pid" 2>/dev/null || break; sleep 0.1; done
grep -q "Capturing on" "$work/tshark.err" || skip "tshark cannot capture on loopback here: $(head -c 300 "$work/tshark.err")"
for _ in $(seq 100); do
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2).close()' "$device_port"
  sleep 0.1
  grep -q . "$work/tshark.out" && break
done
grep -q . "$work/tshark.out" || die "tshark captured nothing of a connection within 10 s"

"$meter_sim" --gateway-port "$gateway_port" --device-port "$device_port" --gateway-serial CAP00001 --gateway-id $gateway_id \
  --gateway-meter $meter_err:0 --gateway-meter $meter_gw:2 --meter-4g $meter_4g --error-reply $meter_err \
  --junk --split --seed 7 --max-seconds 120 >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-CAP00001] ID[$gateway_id]" 20
wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$meter_4g]" 20
site_wait_platform_link 20

# The commands: action CAP-<meter>-<command>-<n>, so that the log's action names the meter and command.
n=0
send() {  # send METER COMMAND [EXTRA_JSON]
  n=$((n + 1))
  local a="CAP-$1-$2-$n" reply
  reply=$(site_post /send "{\"action\":\"$a\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$1\",\"command\":\"$2\"${3:-}}}") || reply=''
  [[ $reply == *'"sent":1'* ]] || die "command $a not delivered: $reply"
  actions+=("$a")
}
actions=()
send $meter_gw 0311
send $meter_gw 0511
send $meter_gw 0811 ',"road":"1100","dataNum":1'
send $meter_gw 211C ',"road":1,"state":"1C"'
send $meter_gw 6414 ',"billNo":"20240615","value":123.45,"type":1'
send $meter_gw 8511 ',"road":1'
send $meter_gw 8911 ',"road":1'
send $meter_err 0311
send $meter_4g 0811 ',"road":"1010","dataNum":1'
send $meter_4g 8A11
send $meter_4g 8711 ',"road":1'
send $meter_4g 8811 ',"road":1'
send $meter_4g 8611 ',"road":1'
send $meter_4g 6614 ',"deviceTime":"2024-06-15 12:34:56"'

# Every command answered (the error reply too) before the capture ends.
for _ in $(seq 300); do
  answered=0
  for a in "${actions[@]}"; do log_text Business | grep -qF "[TCP]转发数据 -> WS - 编号[$a]" && answered=$((answered + 1)); done
  ((answered == ${#actions[@]})) && break
  kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended"
  sleep 0.1
done
((answered == ${#actions[@]})) || die "$answered of ${#actions[@]} commands answered within 30 s"

# A frame and an envelope with a wrong CRC, from a sender of their own.
bad_frame=689078563412986891080356341206150624000016  # 0311 reply of meter 981234567890, CRC wrong
bad_envelope=FFFF2C1B0A19EE020000000000681290785634126811010301771600BEEFFE  # envelope CRC wrong
python3 - "$device_port" "$gateway_port" "$bad_frame" "$bad_envelope" <<'PY'
import socket, sys, time
for port, hexbytes in ((int(sys.argv[1]), sys.argv[3]), (int(sys.argv[2]), sys.argv[4])):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(bytes.fromhex(hexbytes))
        time.sleep(0.3)
PY
wait_for_log DEVICE "CRC16校验错误" 10
wait_for_log GATAWAY "[网关数据]" 10
sleep 0.5
stop_process "$field_pid"
field_pid=''
kill -INT "$cap_pid"
wait "$cap_pid" || true
cap_pid=''

# The dissector's view: one line per message, the fields in columns.
tshark -r "$work/capture.pcapng" -X lua_script:"$dissector" \
  -o "vantrel.gateway_port:$gateway_port" -o "vantrel.device_port:$device_port" -Y vantrel \
  -T fields -E separator=/t -E occurrence=a -E aggregator=$'\x1f' \
  -e frame.number -e vantrel.dir -e vantrel.kind -e vantrel.meter -e vantrel.cmd -e vantrel.json -e vantrel.message \
  >"$work/decoded.txt" 2>"$work/tshark-read.err" || die "tshark could not read the capture: $(cat "$work/tshark-read.err")"
grep -v "Running as user" "$work/tshark-read.err" | grep -q . && die "tshark: $(cat "$work/tshark-read.err")"
tshark -r "$work/capture.pcapng" -X lua_script:"$dissector" \
  -o "vantrel.gateway_port:$gateway_port" -o "vantrel.device_port:$device_port" -Y "vantrel.bad_crc" \
  -T fields -E occurrence=a -E aggregator=, -e vantrel.message >"$work/bad-crc.txt" 2>/dev/null
# Messages cut across TCP segments (meter-sim's --split) must be among them, reassembled.
cut=$(tshark -r "$work/capture.pcapng" -X lua_script:"$dissector" -o "vantrel.gateway_port:$gateway_port" \
  -o "vantrel.device_port:$device_port" -Y "vantrel.kind == \"frame\" || vantrel.kind == \"envelope\"" \
  -T fields -e tcp.segment.count 2>/dev/null | awk -F, '{ for (i = 1; i <= NF; i++) if ($i > 1) n++ } END { print n + 0 }')
((cut > 0)) || die "no message cut across segments in the capture"
say "$cut message(s) reassembled from several segments"
log_text Business >"$work/business.txt"

# The service reads an envelope up to its CRC; the tail FEH after it is skipped as the next bytes.
python3 - "$work/decoded.txt" "$work/business.txt" "$work/bad-crc.txt" "$bad_frame" "${bad_envelope%FE}" <<'PY'
import json, re, sys
decoded, business, badcrc, bad_frame, bad_envelope = sys.argv[1:]
fails = []
msgs = []
for line in open(decoded, encoding="utf-8"):
    cols = line.rstrip("\n").split("\t")
    cols += [""] * (7 - len(cols))
    split = [c.split("\x1f") for c in cols[1:]]
    count = len(split[0])
    if any(len(c) != count for c in split):
        fails.append(f"frame {cols[0]}: fields do not line up: {cols[1:]}")
        continue
    for i in range(count):
        d, kind, meter, cmd, js, message = (c[i] for c in split)
        msgs.append(dict(frame=cols[0], dir=d, kind=kind, meter=meter, cmd=cmd, json=js,
                         hex=message.replace(":", "").upper(), used=False))

# What each command was: the platform's (named CAP-meter-command-n) and the service's own (their DATA).
what = {}
sent, answered = [], []
for line in open(business, encoding="utf-8"):
    m = re.search(r"编号\[([^\]]+)\] DATA\[(\{.*\})\]", line)
    if m:
        data = json.loads(m.group(2))
        what[m.group(1)] = (str(data.get("electricDeviceNum")), data.get("command"))
    m = re.search(r"\[TASK\]转发数据 -> TCP - 编号\[([^\]]+)\] - ([0-9A-F]+)", line)
    if m: sent.append((m.group(1), m.group(2)))
    m = re.search(r"\[TCP\]转发数据 -> WS - 编号\[([^\]]+)\] - (.*?) ?$", line)
    if m: answered.append((m.group(1), m.group(2)))
def meaning(action):
    m = re.match(r"CAP-(\d{12})-([0-9A-F]{4})-\d+$", action)
    return (m.group(1), m.group(2)) if m else what.get(action)

checked_out = checked_in = 0
for action, hexbytes in sent:
    want = meaning(action)
    match = [x for x in msgs if x["dir"] == "out" and not x["used"] and x["hex"] == hexbytes]
    if not match:
        fails.append(f"sent {action} {hexbytes}: not in the capture as one message"); continue
    x = match[0]; x["used"] = True
    if want and (x["meter"], x["cmd"]) != want:
        fails.append(f"sent {action}: the dissector says meter {x['meter']} command {x['cmd']}, the command was {want}")
    checked_out += 1
for action, js in answered:
    want = meaning(action)
    if not want:
        fails.append(f"answer {action}: unknown command"); continue
    meter, cmd = want
    broadcast = meter == "999999999999"
    match = [x for x in msgs if x["dir"] == "in" and not x["used"] and x["kind"] in ("envelope", "frame")
             and x["cmd"] not in ("-",) and (broadcast or x["meter"] == meter) and x["hex"] not in (bad_frame, bad_envelope)
             and (x["cmd"] == cmd or x["cmd"] == "CC")]
    if not match:
        fails.append(f"answer {action} ({meter} {cmd}) {js}: no reply from that meter in the capture"); continue
    x = match[0]; x["used"] = True
    if js:
        if x["cmd"] != cmd or x["json"] != js:
            fails.append(f"answer {action}: the service decoded\n  {js}\nthe dissector (frame {x['frame']}, {x['cmd']})\n  {x['json']}")
    elif x["json"] not in ("-", ""):
        fails.append(f"answer {action}: the service decoded nothing, the dissector {x['json']}")
    checked_in += 1
left = [x for x in msgs if x["dir"] == "in" and not x["used"] and x["json"] not in ("-", "")]
for x in left:
    fails.append(f"frame {x['frame']}: a decoded reply the service did not log: {x['meter']} {x['cmd']} {x['json']}")
flagged = {h.replace(":", "").upper() for line in open(badcrc) for h in line.strip().split(",") if h}
for h in (bad_frame, bad_envelope):
    if h not in flagged:
        fails.append(f"the bad CRC of {h} is not flagged (flagged: {sorted(flagged)})")
kinds = {x["kind"] for x in msgs}
for k in ("junk", "registration", "report", "envelope", "frame"):
    if k not in kinds: fails.append(f"no message of kind {k} in the capture")
if checked_in < 14: fails.append(f"only {checked_in} replies compared")
for f in fails: print("FAIL:", f, file=sys.stderr)
print(f"dissector-capture: {checked_out} sent messages and {checked_in} replies agree with the service's log,"
      f" {len(msgs)} messages, bad CRCs flagged: {len(flagged)}")
sys.exit(1 if fails else 0)
PY
say OK
