#!/usr/bin/env bash
# Checks the Wireshark dissector (tools/wireshark/vantrel.lua) against the service's own protocol
# code, offline: streams of what meters and gateways send (replies of every decoded kind with edge
# values, a bad CRC, a reply too short for its layout, an impossible date, an error reply, envelopes
# with a down-link failure and a bad CRC, registration texts and reports, junk and false starts) are
# cut into TCP segments of random sizes and written as a capture (text2pcap). The messages the
# dissector takes out of each stream must be those `meterframe split` takes out (the service's
# extraction), and the JSON it decodes for each reply the JSON of `meterframe decode`. Random streams
# of bytes must not make the dissector fail. Needs no capture rights; skipped (77) without tshark.
# Usage: dissector-streams.sh METERFRAME DISSECTOR_LUA
set -euo pipefail
meterframe=$1 dissector=$2
command -v tshark >/dev/null && command -v text2pcap >/dev/null ||
  { echo "dissector-streams: SKIP: tshark or text2pcap is not installed"; exit 77; }
work=$(mktemp -d /tmp/vantrel-dissector-streams-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$meterframe" "$dissector" <<'PY'
import random, subprocess, sys
work, meterframe, dissector = sys.argv[1:]
rng = random.Random(42)
GW, DEV = 43021, 43022

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc

def frame(c, data, meter="123456789012", bad_crc=False):
    addr = bytes.fromhex(meter)[::-1]
    body = bytes([c, len(data)]) + data
    crc = crc16(body) ^ (0x5A5A if bad_crc else 0)
    return b"\x68" + addr + b"\x68" + body + bytes([crc & 0xFF, crc >> 8, 0x16])

def envelope(payload, way=2, status=0, bad_crc=False):
    n = len(payload) + 11
    head = bytes([n, 0xEE, way, status, 0, 0, 0, 0]) + payload + b"\x00"
    crc = crc16(head) ^ (0x1111 if bad_crc else 0)
    return b"\xFF\xFF\x2C\x1B\x0A" + head + bytes([crc & 0xFF, crc >> 8]) + b"\xFE"

def h(s): return bytes.fromhex(s.replace(" ", ""))

block1 = h("00000000 99999999 11141100 00000000 00000000 00000000 0322 005001 800300 5009 0050 0100 5102 8701 0503 9CFFFFFF")
block2 = h("03000000 56541200 64130300 64130300 64130300 64130300 0322 502200 300400 5009 0050 0000 5102 8701 0503 10270000")
schedule = bytes([0x80] + [0x30, 0x07, 0x00, 0x22] * 6) + bytes(25 * 6)
replies = [
    frame(0x91, h("03 56 34 12 06 15 06 24")),
    frame(0x91, h("05 45230100 00800000 00600000 00300000")),
    frame(0x91, h("05 01000000 10000000 00000100 00000099")),            # 0.0001, 0.001, 1, 9900
    frame(0x91, b"\x08" + block1 + block2),
    frame(0x91, b"\x85\x01" + schedule),
    frame(0x91, h("86 01 01 00 08 01 10 24 30 18 07 10 24")),
    frame(0x91, h("86 01 01 00 08 01 13 24 30 18 07 10 24")),            # month 13: not a date
    frame(0x91, b"\x87\x01" + h("00 0000 0000 00 00") + h("01 0015 0030 50 90") + bytes(7 * 4)),
    frame(0x91, b"\x88\x01\x01" + h("30 08 005000") + bytes(25)),
    frame(0x91, h("89 01 04 02 28 03 0C 00")),
    frame(0x91, h("8A 05 26 06 50 17 0C 01 09 04")),
    frame(0x9C, h("21 05 80")),
    frame(0x94, h("64 01 00")),
    frame(0xCC, h("02")),
    frame(0x91, h("04 00 00")),                                         # a DI the service does not decode
    frame(0x91, h("05 45 23")),                                         # too short for its layout
    frame(0x91, h("03 56 34 12 06 15 06 24"), bad_crc=True),
]
def junk():
    allowed = [b for b in range(256) if b not in (0x68, 0x98, 0xFF, 0x42, 0x16)]
    return bytes(rng.choice(allowed) for _ in range(rng.choice([1, 2, 5, 9, 14, 30])))

device = bytearray(h("981234567890"))
gateway = bytearray(b"BR-SER00001;V1.0;4G;0;0;0A1B2C\r\n")
for i, r in enumerate(replies):
    # The report is taken up to the next frame head; junk right after it would be taken with it, as
    # far as the service's receive reaches (the report ends where the next message starts).
    device += (junk() if i else b"") + b"\x68" + bytes.fromhex("981234567890")[::-1] + r[7:]   # the same reply from a 4G meter
    gateway += envelope(r, way=i % 4) + junk()
# False starts: a frame head whose second 68H is missing, an envelope head without its EEH.
device += h("68 00 00") + junk() + replies[0] + h("68 01 02 03 04 05 06 00 68") + junk() + replies[1]
gateway += h("FF FF FF FF 00 05 00 EE") + envelope(replies[4])
gateway += h("FF FF 2C 1B 0A 02 EE 00 00 00 00 00") + envelope(replies[5])  # a length byte too small
gateway += envelope(replies[0], status=1) + envelope(replies[1], bad_crc=True) + b"\xFF" + junk() + envelope(replies[2])
gateway += b"BR-SER00002;V1.0;4G;0;0;0D0E0F\r\n" + envelope(replies[3])

def segments(data):
    out, at = [], 0
    while at < len(data):
        n = rng.choice([1, 2, 3, 7, 13, 40, 90, 200, 600])
        out.append(bytes(data[at:at + n])); at += n
    return out

def hexdump(pieces, path):
    with open(path, "w") as f:
        for p in pieces:
            for o in range(0, len(p), 16):
                f.write("%06x %s\n" % (o, " ".join("%02x" % b for b in p[o:o + 16])))
            f.write("\n")

def capture(pieces, port, name):
    hexdump(pieces, f"{work}/{name}.txt")
    subprocess.run(["text2pcap", "-q", "-T", f"50000,{port}", "-4", "10.0.0.9,10.0.0.1", f"{work}/{name}.txt",
                    f"{work}/{name}.pcap"], check=True, stderr=subprocess.DEVNULL)
    out = subprocess.run(["tshark", "-r", f"{work}/{name}.pcap", "-X", f"lua_script:{dissector}", "-Y", "vantrel",
                          "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=\x1f", "-E", "separator=\t",
                          "-e", "vantrel.kind", "-e", "vantrel.json", "-e", "vantrel.message", "-e", "vantrel.bad_crc"],
                         capture_output=True, text=True, errors="replace")
    err = "\n".join(l for l in out.stderr.splitlines() if "Running as user" not in l)
    if out.returncode != 0 or err.strip():
        fails.append(f"{name}: tshark: {err.strip()[:500]}")
    msgs = []
    for line in out.stdout.splitlines():
        cols = (line.split("\t") + ["", "", "", ""])[:4]
        kinds, jsons, hexes = (c.split("\x1f") for c in cols[:3])
        msgs += [dict(kind=k, json=j, hex=x.replace(":", "").upper()) for k, j, x in zip(kinds, jsons, hexes)]
    verbose = subprocess.run(["tshark", "-r", f"{work}/{name}.pcap", "-X", f"lua_script:{dissector}", "-V"],
                             capture_output=True, text=True, errors="replace").stdout
    if "Lua Error" in verbose or "Dissector bug" in verbose:
        fails.append(f"{name}: the dissector failed: " +
                     next(l for l in verbose.splitlines() if "Lua Error" in l or "Dissector bug" in l).strip())
    return msgs

def decode(frame_hex):
    out = subprocess.run([meterframe, "decode", frame_hex], capture_output=True, text=True).stdout.splitlines()
    return out[0] if out and out[0].startswith("{") else "-"

fails = []
compared = 0
for name, data, port, gw in (("device", device, DEV, False), ("gateway", gateway, GW, True)):
    msgs = capture(segments(data), port, name)
    taken = [x for x in msgs if x["kind"] != "junk"]
    split = subprocess.run([meterframe, "split"] + (["--gateway"] if gw else []) + [data.hex()],
                           capture_output=True, text=True, check=True).stdout.split()
    if [x["hex"] for x in taken] != split:
        fails.append(f"{name}: the dissector's messages\n  " + "\n  ".join(x["hex"] for x in taken) +
                     "\nare not those of meterframe split\n  " + "\n  ".join(split))
    for x in taken:
        if x["kind"] not in ("frame", "envelope"): continue
        inner = x["hex"] if x["kind"] == "frame" else x["hex"][26:-6]
        if x["kind"] == "envelope" and (x["hex"][16:18] != "00" or
                                        subprocess.run([meterframe, "check", "--envelope", x["hex"]], capture_output=True,
                                                       text=True).stdout.strip() != "OK"):
            want = "-"
        elif subprocess.run([meterframe, "check", inner], capture_output=True, text=True).stdout.strip() != "OK":
            want = "-"
        else:
            want = decode(inner)
        compared += 1
        if x["json"] != want:
            fails.append(f"{name}: {x['hex']}\n  dissector {x['json']}\n  service   {want}")
# Random bytes, with the markers of every message among them: nothing may make the dissector fail.
for i in range(6):
    data = bytes(rng.choice([0x68, 0x16, 0xFF, 0xEE, 0x98, 0x42, 0x52, 0x2D, 0x3B, 0x0D, 0x00, rng.randrange(256)])
                 for _ in range(3000))
    capture(segments(data), GW if i % 2 else DEV, f"random{i}")
for f in fails: print("FAIL:", f, file=sys.stderr)
print(f"dissector-streams: {compared} frames and envelopes decoded as the service decodes them")
sys.exit(1 if fails else 0)
PY
echo "dissector-streams: OK"
