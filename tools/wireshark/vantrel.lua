-- Wireshark dissector for Vantrel's meter links (Lua 5.2, Wireshark 3.6 and later).
--
-- The gateway port (43021) carries gateway envelopes (FF FF ... with the gateway's ID and the way,
-- the downstream channel, of the meter) around meter frames, the gateways' "BR-" registration
-- texts and the service's heartbeats; the device port (43022) carries meter frames (68 ... 16) of
-- meters with their own 4G link, their 98H registration reports and the service's heartbeats.
-- What the field sends is cut into messages the way the service cuts it (stray bytes skipped, a
-- message cut across segments reassembled); what the service sends is whole messages.
-- Every frame is named by its command code (DI and control code, "0311") and meaning, every CRC is
-- checked (a bad one is expert info, with the text the service logs), and replies are decoded into
-- the values, and the JSON text, that the service hands to the platform.
--
-- Use: copy into ~/.local/lib/wireshark/plugins/ (or /usr/lib/x86_64-linux-gnu/wireshark/plugins/),
-- or give it to one run: tshark -X lua_script:vantrel.lua -r capture.pcap
-- The ports are preferences (Edit > Preferences > Protocols > VANTREL, or -o vantrel.gateway_port:N).
-- Fields: vantrel.kind, vantrel.dir, vantrel.gateway, vantrel.way, vantrel.meter, vantrel.cmd,
-- vantrel.cmd_name, vantrel.c, vantrel.di, vantrel.crc_ok, vantrel.json, vantrel.message and the
-- decoded values (vantrel.device_time, vantrel.elec_z, vantrel.balance, ...); see `fields` below.

local vantrel = Proto("vantrel", "Vantrel meter link")

-- ---- command codes and control codes

local command_names = {
  ["0311"] = "read the clock",
  ["0511"] = "read the tariff rates",
  ["0514"] = "write the tariff rates",
  ["0811"] = "read a data set",
  ["211C"] = "remote control of a road (relay)",
  ["221C"] = "release the remote control of a road",
  ["231C"] = "set a road's abilities",
  ["241C"] = "set the payment mode",
  ["251C"] = "set the rate mode",
  ["261C"] = "manual control of a road",
  ["2C1C"] = "zero a road's energy",
  ["2D1C"] = "set a road's energy",
  ["6414"] = "purchase of electricity",
  ["6614"] = "set the clock",
  ["6618"] = "clock broadcast",
  ["6619"] = "automatic clock broadcast",
  ["8511"] = "read the automatic power on/off times",
  ["8514"] = "write the automatic power on/off times",
  ["8611"] = "read the holiday power-on time",
  ["8614"] = "write the holiday power-on time",
  ["8711"] = "read the malignant-load power limits",
  ["8714"] = "write the malignant-load power limits",
  ["8811"] = "read the time-divided power limits",
  ["8814"] = "write the time-divided power limits",
  ["8911"] = "read the abnormal-trip parameters",
  ["8914"] = "write the abnormal-trip parameters",
  ["8A11"] = "read the protection-trip parameters",
  ["8A14"] = "write the protection-trip parameters",
}

local control_names = {
  [0x11] = "read",
  [0x14] = "write",
  [0x1C] = "control",
  [0x18] = "clock broadcast",
  [0x19] = "automatic clock broadcast",
  [0x91] = "reply to a read",
  [0x94] = "reply to a write",
  [0x9C] = "reply to a control",
  [0xCC] = "error reply",
}

-- The DIs the service decodes, by reply control code.
local decoded_dis = {
  [0x91] = {[0x03] = true, [0x05] = true, [0x08] = true, [0x85] = true, [0x86] = true, [0x87] = true,
            [0x88] = true, [0x89] = true, [0x8A] = true},
  [0x94] = {[0x05] = true, [0x64] = true, [0x66] = true, [0x85] = true, [0x86] = true, [0x87] = true,
            [0x88] = true, [0x89] = true, [0x8A] = true},
  [0x9C] = {[0x21] = true, [0x22] = true, [0x23] = true, [0x24] = true, [0x25] = true, [0x26] = true,
            [0x2C] = true, [0x2D] = true},
}

-- ---- fields

local f = {
  kind = ProtoField.string("vantrel.kind", "Message"),
  dir = ProtoField.string("vantrel.dir", "Direction"),
  message = ProtoField.bytes("vantrel.message", "Message bytes"),
  skipped = ProtoField.bytes("vantrel.skipped", "Skipped bytes"),
  registration = ProtoField.string("vantrel.registration", "Registration text"),
  serial = ProtoField.string("vantrel.serial", "Serial number"),
  gateway = ProtoField.string("vantrel.gateway", "Gateway ID"),
  env_len = ProtoField.uint8("vantrel.envelope.length", "Envelope length N"),
  way = ProtoField.uint8("vantrel.way", "Way"),
  env_kind = ProtoField.uint8("vantrel.envelope.kind", "Kind", base.HEX),
  status = ProtoField.uint8("vantrel.status", "Status", base.HEX,
                            {[0] = "meter reply"}),
  env_crc = ProtoField.uint16("vantrel.envelope.crc", "Envelope CRC-16", base.HEX),
  meter = ProtoField.string("vantrel.meter", "Meter"),
  c = ProtoField.uint8("vantrel.c", "Control code", base.HEX, control_names),
  len = ProtoField.uint8("vantrel.len", "Data length L"),
  di = ProtoField.uint8("vantrel.di", "Data identifier", base.HEX),
  cmd = ProtoField.string("vantrel.cmd", "Command"),
  cmd_name = ProtoField.string("vantrel.cmd_name", "Meaning"),
  data = ProtoField.bytes("vantrel.data", "Parameters"),
  crc = ProtoField.uint16("vantrel.crc", "CRC-16", base.HEX),
  crc_ok = ProtoField.bool("vantrel.crc_ok", "CRC good"),
  error_code = ProtoField.string("vantrel.error_code", "Error code"),
  json = ProtoField.string("vantrel.json", "Decoded (JSON to the platform)"),
  road_mask = ProtoField.string("vantrel.road_mask", "Road mask"),
  -- decoded values
  device_time = ProtoField.string("vantrel.device_time", "Device time"),
  device_state = ProtoField.string("vantrel.device_state", "Device state"),
  rate = ProtoField.double("vantrel.rate", "Rate"),
  road = ProtoField.int32("vantrel.road", "Road"),
  switch_count = ProtoField.uint32("vantrel.switch_count", "Switch count"),
  elec_z = ProtoField.double("vantrel.elec_z", "Total energy (kWh)"),
  voltage = ProtoField.double("vantrel.voltage", "Voltage (V)"),
  current = ProtoField.double("vantrel.current", "Current (A)"),
  frequency = ProtoField.double("vantrel.frequency", "Frequency (Hz)"),
  balance = ProtoField.double("vantrel.balance", "Balance"),
  value = ProtoField.string("vantrel.value", "Value"),
  bill = ProtoField.string("vantrel.bill", "Bill number"),
  amount = ProtoField.double("vantrel.amount", "Amount"),
  clock = ProtoField.string("vantrel.clock", "Clock sent"),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
vantrel.fields = field_list

local e = {
  bad_crc = ProtoExpert.new("vantrel.bad_crc", "Bad CRC-16", expert.group.CHECKSUM, expert.severity.ERROR),
  bad_frame = ProtoExpert.new("vantrel.bad_frame", "Frame refused", expert.group.MALFORMED, expert.severity.ERROR),
  short = ProtoExpert.new("vantrel.short", "Reply shorter than its layout", expert.group.MALFORMED,
                          expert.severity.WARN),
  bad_date = ProtoExpert.new("vantrel.bad_date", "Not a date", expert.group.MALFORMED, expert.severity.WARN),
  junk = ProtoExpert.new("vantrel.junk", "Bytes skipped", expert.group.PROTOCOL, expert.severity.NOTE),
  error_reply = ProtoExpert.new("vantrel.error_reply", "Error reply", expert.group.RESPONSE_CODE,
                                expert.severity.WARN),
  downlink = ProtoExpert.new("vantrel.downlink_failed", "Down-link to the meter failed",
                             expert.group.RESPONSE_CODE, expert.severity.WARN),
}
vantrel.experts = {e.bad_crc, e.bad_frame, e.short, e.bad_date, e.junk, e.error_reply, e.downlink}

vantrel.prefs.gateway_port = Pref.uint("Gateway port", 43021, "The service's gateway port (TCP)")
vantrel.prefs.device_port = Pref.uint("Device port", 43022, "The service's device port (TCP)")

local tcp_stream = Field.new("tcp.stream")

-- ---- helpers

-- CRC-16/XMODEM (polynomial 1021H, initial 0, no reflection) over bytes [from, to] of a ByteArray.
local function crc16(bytes, from, to)
  local crc = 0
  for i = from, to do
    crc = bit32.bxor(crc, bit32.lshift(bytes:get_index(i), 8))
    for _ = 1, 8 do
      if bit32.btest(crc, 0x8000) then
        crc = bit32.band(bit32.bxor(bit32.lshift(crc, 1), 0x1021), 0xFFFF)
      else
        crc = bit32.band(bit32.lshift(crc, 1), 0xFFFF)
      end
    end
  end
  return crc
end

local function hex2(b) return string.format("%02X", b) end

-- The bytes at the offsets given, as hexadecimal text in that order.
local function hex(bytes, ...)
  local s = ""
  for _, o in ipairs({...}) do s = s .. hex2(bytes:get_index(o)) end
  return s
end

-- The hex text of the bytes (most significant first) as a decimal number, or `def` (0) when a
-- digit is A-F.
local function bcd(bytes, offsets, def)
  local v = 0
  for _, o in ipairs(offsets) do
    local b = bytes:get_index(o)
    local hi, lo = bit32.rshift(b, 4), bit32.band(b, 0x0F)
    if hi > 9 or lo > 9 then return def or 0 end
    v = v * 100 + hi * 10 + lo
  end
  return v
end

-- A value held in single precision, as the meters' values are.
local function single(x) return Struct.unpack("<f", Struct.pack("<f", x)) end
local function scaled(value, divisor) return single(value / divisor) end
local function fixed(x, digits) return string.format("%." .. digits .. "f", x) end

local function word_bits(bytes, low)
  local w = bytes:get_index(low) + bytes:get_index(low + 1) * 256
  local s = ""
  for i = 15, 0, -1 do s = s .. (bit32.btest(w, bit32.lshift(1, i)) and "1" or "0") end
  return s
end

-- ---- the JSON text the service writes: compact, numbers as numbers

local function json_quote(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    if c == '"' then return '\\"' elseif c == "\\" then return "\\\\" end
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end

-- A decimal text as the JSON number it becomes (integers without a fraction, others in their
-- shortest form), any other text as a JSON string.
-- Optional sign, digits with an optional fraction (a digit on one side of the point at least), an
-- optional exponent.
local function is_decimal_number(text)
  local mantissa, exponent = text:match("^[+-]?([%d.]*)([eE]?[+-]?%d*)$")
  if not mantissa or select(2, mantissa:gsub("%.", "")) > 1 or not mantissa:match("%d") then return false end
  return exponent == "" or exponent:match("^[eE][+-]?%d+$") ~= nil
end

-- The shortest text that reads back as `d`, in fixed or in scientific notation, whichever is
-- shorter (fixed on a tie), as C++'s to_chars writes it.
local function shortest(d)
  for p = 1, 17 do
    local sci = string.format("%." .. (p - 1) .. "e", d)
    if tonumber(sci) == d then
      local exp = tonumber(sci:match("e([+-]%d+)$"))
      local fixed = string.format("%." .. math.max(0, p - 1 - exp) .. "f", d)
      if tonumber(fixed) == d and #fixed <= #sci then return fixed end
      return sci
    end
  end
  return string.format("%.17g", d)
end

-- A JSON number: integers without a fraction, others in their shortest form, rounded to 15
-- significant digits when that form has more.
local function json_number(d)
  if d ~= d or d == math.huge or d == -math.huge then return "null" end
  if d == math.floor(d) and math.abs(d) < 1e15 then return string.format("%d", d) end
  local s = shortest(d)
  local digits = select(2, s:gsub("e.*$", ""):gsub("^[-+]?[0.]*", ""):gsub("%d", ""))
  if digits <= 15 then return s end
  local ref = string.format("%.15g", d)
  local target = tonumber(ref)
  for precision = 1, 14 do
    local try = string.format("%." .. precision .. "g", d)
    if tonumber(try) == target then return try end
  end
  return ref
end

-- A decimal text as the JSON number it becomes, any other text as a JSON string.
local function literal(text)
  if is_decimal_number(text) then
    local d = tonumber(text)
    if d then return json_number(d) end
  end
  return json_quote(text)
end

-- An ordered JSON object: a list of {key, json-text} pairs.
local function json_object(members)
  local parts = {}
  for _, m in ipairs(members) do parts[#parts + 1] = json_quote(m[1]) .. ":" .. m[2] end
  return "{" .. table.concat(parts, ",") .. "}"
end
local function json_array(items) return "[" .. table.concat(items, ",") .. "]" end

-- ---- reply decoding, as the service decodes each reply for the platform

local function valid_date(y, mo, d, h, mi, s)
  if mo < 1 or mo > 12 or d < 1 or h > 23 or mi > 59 or s > 59 or y < 1 then return false end
  local days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}
  if mo == 2 and (y % 4 == 0 and (y % 100 ~= 0 or y % 400 == 0)) then return d <= 29 end
  return d <= days[mo]
end

local function date_text(y, mo, d, h, mi, s)
  if not valid_date(y, mo, d, h, mi, s) then
    error({bad_date = string.format("%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s)})
  end
  return string.format("%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s)
end

-- Refuses a reply whose data length L is below what its layout reads (the service refuses it too).
local function need(l, min)
  if l < min then error({short = string.format("data length %d below %d", l, min)}) end
end

local function road_of_block(mask, block)
  local ones = 0
  for n = 1, #mask do
    if mask:sub(n, n) == "1" then
      if ones == block then return n end
      ones = ones + 1
    end
  end
  return -1
end

-- Decodes a reply to a read. Returns the members of the JSON object; adds the values to `t`.
local function decode_read(b, l, di, t, range, mask)
  local m = {}
  if di == 0x03 then
    need(l, 8)
    local when = date_text(2000 + bcd(b, {17}), bcd(b, {16}, 1), bcd(b, {15}, 1), bcd(b, {13}), bcd(b, {12}),
                           bcd(b, {11}))
    t:add(f.device_time, range(11, 7), when)
    m[#m + 1] = {"deviceTime", json_quote(when)}
  elseif di == 0x05 then
    need(l, 17)
    for i, key in ipairs({"topRate", "peakRate", "flatRate", "valleyRate"}) do
      local o = 11 + 4 * (i - 1)
      local v = scaled(bcd(b, {o + 3, o + 2, o + 1, o}), 10000)
      t:add(f.rate, range(o, 4), v):prepend_text(key .. " ")
      m[#m + 1] = {key, literal(fixed(v, 4))}
    end
  elseif di == 0x08 then
    need(l, 1)
    local data = l - 1
    if data % 48 ~= 0 and math.floor(data / 48) < 4 then need(l, (math.floor(data / 48) + 1) * 48 + 1) end
    local blocks = math.min(math.floor(data / 48), 4)
    t:add(f.road_mask, mask)
    local sums = {0, 0, 0, 0, 0, 0, 0}
    local last_balance = 0
    local list = {}
    for i = 0, blocks - 1 do
      local o = 11 + 48 * i
      local bt = t:add(vantrel, range(o, 48), "Road block " .. i)
      local function quad(x) return scaled(bcd(b, {o + x + 3, o + x + 2, o + x + 1, o + x}), 100) end
      local z, j, fl, p, g = quad(4), quad(8), quad(12), quad(16), quad(20)
      local current = scaled(bcd(b, {o + 28, o + 27, o + 26}), 1000)
      local efficiency = scaled(bcd(b, {o + 31, o + 30, o + 29}), 1000)
      local raw = b:get_index(o + 44) + b:get_index(o + 45) * 256 + b:get_index(o + 46) * 65536 +
                  b:get_index(o + 47) * 16777216
      if raw >= 2147483648 then raw = raw - 4294967296 end
      local balance = single(raw / 100)
      local road = road_of_block(mask, i)
      local switches = bcd(b, {o + 3, o + 2, o + 1, o})
      local voltage = scaled(bcd(b, {o + 25, o + 24}), 10)
      local frequency = scaled(bcd(b, {o + 35, o + 34}), 100)
      bt:add(f.road, road)
      bt:add(f.switch_count, range(o, 4), switches)
      bt:add(f.elec_z, range(o + 4, 4), z)
      bt:add(f.voltage, range(o + 24, 2), voltage)
      bt:add(f.current, range(o + 26, 3), current)
      bt:add(f.frequency, range(o + 34, 2), frequency)
      bt:add(f.device_state, range(o + 36, 2), word_bits(b, o + 36))
      bt:add(f.balance, range(o + 44, 4), balance)
      list[#list + 1] = json_object({
        {"road", string.format("%d", road)},
        {"switchCount", string.format("%d", switches)},
        {"elecZ", literal(fixed(z, 2))}, {"elecJ", literal(fixed(j, 2))}, {"elecF", literal(fixed(fl, 2))},
        {"elecP", literal(fixed(p, 2))}, {"elecG", literal(fixed(g, 2))},
        {"voltage", literal(fixed(voltage, 1))},
        {"current", literal(fixed(current, 3))},
        {"efficiency", literal(fixed(efficiency, 3))},
        {"efficiencyFactor", literal(fixed(scaled(bcd(b, {o + 33, o + 32}), 1000), 3))},
        {"frequency", literal(fixed(frequency, 2))},
        {"deviceState", json_quote(word_bits(b, o + 36))},
        {"temperatureIn", literal(fixed(scaled(bcd(b, {o + 39, o + 38}), 10), 1))},
        {"temperatureOut", literal(fixed(scaled(bcd(b, {o + 41, o + 40}), 10), 1))},
        {"temperatureInside", literal(fixed(scaled(bcd(b, {o + 43, o + 42}), 10), 1))},
        {"balance", literal(fixed(balance, 2))},
      })
      local vals = {z, j, fl, p, g, current, efficiency}
      for k = 1, 7 do sums[k] = single(sums[k] + vals[k]) end
      last_balance = balance
    end
    m[#m + 1] = {"list", json_array(list)}
    local keys = {"elecZA", "elecJA", "elecFA", "elecPA", "elecGA", "currentA", "efficiencyA"}
    for k = 1, 7 do m[#m + 1] = {keys[k], literal(fixed(sums[k], k <= 5 and 2 or 3))} end
    m[#m + 1] = {"balanceA", literal(fixed(last_balance, 2))}
  elseif di == 0x85 then
    need(l, 177)
    local list = {}
    for i = 0, 6 do
      local d = 12 + 25 * i
      local day = {{"name", json_quote("d" .. i)}, {"enable", bit32.btest(b:get_index(d), 0x80) and "true" or "false"}}
      for j = 0, 5 do
        local o = d + 4 * j
        day[#day + 1] = {"g" .. (j + 1), json_object({{"startTime", json_quote(hex(b, o + 2) .. ":" .. hex(b, o + 1))},
                                                      {"endTime", json_quote(hex(b, o + 4) .. ":" .. hex(b, o + 3))}})}
      end
      list[#list + 1] = json_object(day)
    end
    m[#m + 1] = {"list", json_array(list)}
  elseif di == 0x86 then
    need(l, 3)
    local enabled = b:get_index(12) == 0x01
    m[#m + 1] = {"enable", enabled and "true" or "false"}
    if not enabled then
      m[#m + 1] = {"startTime", json_quote("2000-01-01 00:00:00")}
      m[#m + 1] = {"endTime", json_quote("2000-01-01 00:00:00")}
    else
      need(l, 13)
      local function when(o)
        local year = tonumber("20" .. hex(b, o + 4)) or 0
        if not ("20" .. hex(b, o + 4)):match("^%d+$") then year = 0 end
        return date_text(year, bcd(b, {o + 3}), bcd(b, {o + 2}), bcd(b, {o + 1}), bcd(b, {o}), 0)
      end
      m[#m + 1] = {"startTime", json_quote(when(13))}
      m[#m + 1] = {"endTime", json_quote(when(18))}
    end
  elseif di == 0x87 then
    need(l, 44)
    local list = {}
    for j = 0, 5 do
      local g = 12 + 7 * j
      list[#list + 1] = json_object({{"name", json_quote("g" .. (j + 1))},
        {"enable", b:get_index(g) == 0x01 and "true" or "false"},
        {"powerStart", literal(hex(b, g + 2, g + 1))}, {"powerEnd", literal(hex(b, g + 4, g + 3))},
        {"PFStart", literal(hex(b, g + 5))}, {"PFEnd", literal(hex(b, g + 6))}})
    end
    m[#m + 1] = {"list", json_array(list)}
  elseif di == 0x88 then
    need(l, 33)
    m[#m + 1] = {"enable", b:get_index(12) == 0x01 and "true" or "false"}
    local list = {}
    for j = 0, 5 do
      local g = 13 + 5 * j
      list[#list + 1] = json_object({{"name", json_quote("g" .. (j + 1))},
        {"time", json_quote(hex(b, g + 1) .. ":" .. hex(b, g))}, {"power", literal(hex(b, g + 4, g + 3, g + 2))}})
    end
    m[#m + 1] = {"list", json_array(list)}
  elseif di == 0x89 then
    need(l, 7)
    for i, key in ipairs({"trippingTotalNum", "malignantLoadTripping", "delayClosingTime", "trippingCurrNum",
                          "powerJumpValue"}) do
      m[#m + 1] = {key, string.format("%d", b:get_index(11 + i))}
    end
  elseif di == 0x8A then
    need(l, 10)
    for i, key in ipairs({"overvoltage", "undervoltage", "overTemperature"}) do
      local o = 11 + 3 * (i - 1)
      m[#m + 1] = {key, literal(fixed(scaled(bcd(b, {o + 1, o}), 10), 1))}
      m[#m + 1] = {key .. "Time", literal(hex(b, o + 2))}
    end
  end
  for _, kv in ipairs(m) do
    if di ~= 0x03 and di ~= 0x05 and di ~= 0x08 then t:add(f.value, kv[1] .. " = " .. kv[2]) end
  end
  return m
end

-- The road mask of a data-set request: character i is "1" when bit 3+i of the byte is set.
local function mask_of(byte)
  local s = ""
  for i = 1, 4 do s = s .. (bit32.btest(byte, bit32.lshift(1, 3 + i)) and "1" or "0") end
  return s
end

-- Per TCP stream: the road mask of the data-set request in flight ("1100" when none).
local in_flight_mask = {}
-- Per reply (frame number and offset): the mask it was decoded with, for later passes.
local reply_mask = {}

-- ---- one device frame at [off, off+len) of tvb, into tree t

local function device_frame(tvb, pinfo, t, off, len, dir, stream)
  local b = tvb:range(off, len):bytes()
  local function range(o, n) return tvb:range(off + o, n) end
  local ft = t:add(vantrel, tvb:range(off, len), "Meter frame")
  -- the frame check, rule by rule, with the service's reasons
  local reason
  if len < 14 then reason = "长度低于14"
  elseif b:get_index(0) ~= 0x68 then reason = "指令头错误"
  elseif b:get_index(len - 1) ~= 0x16 then reason = "指令尾[16H]错误"
  elseif b:get_index(7) ~= 0x68 then reason = "帧起始符[68H]错误"
  elseif b:get_index(9) + 13 ~= len then reason = "长度错误"
  end
  if len < 11 then
    ft:add_proto_expert_info(e.bad_frame, reason or "too short")
    return nil
  end
  local meter = hex(b, 6, 5, 4, 3, 2, 1)
  local c, l, di = b:get_index(8), b:get_index(9), b:get_index(10)
  ft:add(f.meter, range(1, 6), meter)
  ft:add(f.c, range(8, 1))
  ft:add(f.len, range(9, 1))
  local cmd, name
  if c == 0xCC then
    cmd, name = "CC", "error reply"
  elseif c >= 0x80 then
    cmd = hex2(di) .. hex2(c - 0x80)
    name = "reply: " .. (command_names[cmd] or "unknown command")
  else
    cmd = hex2(di) .. hex2(c)
    name = command_names[cmd] or "unknown command"
  end
  ft:add(f.cmd, range(8, 3), cmd)
  ft:add(f.cmd_name, name)
  if c ~= 0xCC then ft:add(f.di, range(10, 1)) end
  if not reason and len >= 13 then
    local want = crc16(b, 8, 9 + l)
    local got = b:get_index(10 + l) + b:get_index(11 + l) * 256
    local item = ft:add_le(f.crc, range(10 + l, 2))
    ft:add(f.crc_ok, want == got)
    if want ~= got then
      reason = "CRC16校验错误"
      item:add_proto_expert_info(e.bad_crc, string.format("Bad CRC-16 %04X, should be %04X (CRC16校验错误)", got, want))
    end
  end
  if reason then
    if reason ~= "CRC16校验错误" then ft:add_proto_expert_info(e.bad_frame, "Frame refused: " .. reason) end
    ft:append_text(", " .. cmd .. " " .. meter .. " [" .. reason .. "]")
    return {meter = meter, cmd = cmd, bad = true}
  end
  if l > 1 then ft:add(f.data, range(11, l - 1)) end
  ft:append_text(", " .. meter .. ", " .. cmd .. " (" .. name .. ")")

  local result = {meter = meter, cmd = cmd}
  if c < 0x80 then
    -- a request: its parameters the service decodes back
    if cmd == "0811" and l >= 3 then
      local mask = mask_of(b:get_index(11))
      ft:add(f.road_mask, range(11, 1), mask)
      if not pinfo.visited then in_flight_mask[stream] = mask end
    elseif not pinfo.visited then
      in_flight_mask[stream] = nil
    end
    if cmd == "6414" and l >= 15 then
      local a = b:get_index(18)
      local amount = (bcd(b, {15}) + bcd(b, {16}) * 100 + bcd(b, {17}) * 10000 + bit32.band(a, 0x0F) * 1000000) / 100
      if bit32.btest(a, 0x10) then amount = -amount end
      ft:add(f.bill, range(11, 4), hex(b, 14, 13, 12, 11))
      ft:add(f.amount, range(15, 4), amount)
    elseif (cmd == "6614" or cmd == "6618" or cmd == "6619") and l >= 7 then
      ft:add(f.clock, range(11, 6), string.format("20%s-%s-%s %s:%s:%s", hex(b, 16), hex(b, 15), hex(b, 14),
                                                  hex(b, 13), hex(b, 12), hex(b, 11)))
    end
    return result
  end
  if c == 0xCC then
    local code = hex2(b:get_index(10))
    ft:add(f.error_code, range(10, 1), code)
    ft:add_proto_expert_info(e.error_reply, "Error reply: 错误代码[" .. code .. "]")
    result.reason = "错误代码[" .. code .. "]"
    return result
  end
  if not (decoded_dis[c] and decoded_dis[c][di]) then return result end
  local key = pinfo.number .. ":" .. off
  local mask = reply_mask[key]
  if not mask then
    mask = in_flight_mask[stream] or "1100"
    reply_mask[key] = mask
  end
  local ok, members = pcall(function()
    if c ~= 0x91 then
      need(l, 3)
      ft:add(f.device_state, range(11, 2), word_bits(b, 11))
      return {{"deviceState", json_quote(word_bits(b, 11))}}
    end
    return decode_read(b, l, di, ft, range, mask)
  end)
  if not ok then
    if type(members) == "table" and members.short then
      ft:add_proto_expert_info(e.short, "Reply " .. cmd .. " too short: " .. members.short)
    elseif type(members) == "table" and members.bad_date then
      ft:add_proto_expert_info(e.bad_date, "Reply " .. cmd .. ": " .. members.bad_date .. " is not a date")
    else
      ft:add_proto_expert_info(e.bad_frame, "Reply " .. cmd .. " not decoded: " .. tostring(members))
    end
    return result
  end
  table.insert(members, 1, {"command", json_quote(cmd)})
  result.json = json_object(members)
  ft:add(f.json, result.json)
  return result
end

-- ---- message boundaries

local WINDOW = 512 -- the service looks at this many bytes at a time

local function at(tvb, o) return tvb:range(o, 1):uint() end

-- How many bytes at the end of the window may begin a message whose rest is still on its way.
local function partial_marker(tvb, off, n, marker, pair)
  if pair then
    if at(tvb, off + n - 1) ~= marker then return 0 end
    return at(tvb, off + n - 2) == marker and 2 or 1
  end
  if at(tvb, off + n - 2) == marker then return 2 end
  return at(tvb, off + n - 1) == marker and 1 or 0
end

local function find_registration(tvb, off, from, stop, n)
  for i = from, stop - 1 do
    if i + 2 >= n then break end
    if at(tvb, off + i) == 0x42 and at(tvb, off + i + 1) == 0x52 and at(tvb, off + i + 2) == 0x2D then return i end
  end
  return -1
end

-- The next step of the service's extraction over what the field sent, from `off`:
-- "take", kind, length | "drop", length | "more" (the rest has not arrived).
local function next_inbound(tvb, off, gateway)
  local avail = tvb:len() - off
  local n = math.min(avail, WINDOW)
  if n < 12 then
    if n == 6 and at(tvb, off) == 0x98 then return "take", "report", 6 end
    return "more"
  end
  if gateway then
    local p = 0
    while p + 1 < n - 1 and not (at(tvb, off + p) == 0xFF and at(tvb, off + p + 1) == 0xFF) do p = p + 1 end
    local marker = p + 1 < n - 1
    local limit = marker and p or n
    local q = find_registration(tvb, off, 0, limit, n)
    if q == 0 then
      local nxt = find_registration(tvb, off, 3, limit, n)
      local stop = nxt >= 0 and nxt or limit
      local i = 0
      while i < stop and not (at(tvb, off + i) == 13 or at(tvb, off + i) == 10) do i = i + 1 end
      if i < stop then
        while i < stop and (at(tvb, off + i) == 13 or at(tvb, off + i) == 10) do i = i + 1 end
        return "take", "registration", i
      end
      if stop < n then return "take", "registration", stop end
      local semicolons = select(2, tvb:range(off, n):string():gsub(";", ""))
      if n < WINDOW and semicolons < 5 then return "more" end
      return "take", "registration", n - partial_marker(tvb, off, n, 0xFF, true)
    end
    if q > 0 then return "drop", q end
    if not marker then
      local kept = partial_marker(tvb, off, n, 0xFF, true)
      local last, before = at(tvb, off + n - 1), at(tvb, off + n - 2)
      local reg = (last == 0x42) and 1 or ((before == 0x42 and last == 0x52) and 2 or 0)
      return "drop", n - math.max(kept, reg)
    end
    if p > 0 then return "drop", p end
    if at(tvb, off + 6) ~= 0xEE then return "drop", 7 end
    local len = at(tvb, off + 5)
    if len > 240 then return "drop", 6 end
    if n < len + 5 then return "more" end
    return "take", "envelope", len + 5
  end
  local p = 0
  while p + 1 < n - 1 and at(tvb, off + p) ~= 0x68 do p = p + 1 end
  if p + 1 >= n - 1 then
    if at(tvb, off) == 0x98 then return "take", "report", n end
    return "drop", n - partial_marker(tvb, off, n, 0x68, false)
  end
  if p > 0 then
    if at(tvb, off) == 0x98 then return "take", "report", p end
    return "drop", p
  end
  if at(tvb, off + 7) ~= 0x68 then return "drop", 8 end
  local len = at(tvb, off + 9)
  if len > 240 then return "drop", 10 end
  if n < len + 13 then return "more" end
  if at(tvb, off + len + 12) ~= 0x16 then return "drop", len + 13 end
  return "take", "frame", len + 13
end

-- The next message the service sent, from `off`: whole envelopes, frames and heartbeats.
local function next_outbound(tvb, off, gateway)
  local avail = tvb:len() - off
  local b0 = at(tvb, off)
  if gateway and b0 == 0xFF then
    if avail < 7 then return "more" end
    if at(tvb, off + 1) ~= 0xFF then return "drop", 1 end
    local len, marker = at(tvb, off + 5), at(tvb, off + 6)
    if marker == 0x80 and len == 6 then
      if avail < 11 then return "more" end
      return "take", "heartbeat", 11
    end
    if marker ~= 0xEE then return "drop", 1 end
    if avail < len + 6 then return "more" end
    return "take", "envelope", len + 6
  end
  if not gateway and b0 == 0x68 then
    if avail < 10 then return "more" end
    local len = at(tvb, off + 9) + 13
    if avail < len then return "more" end
    return "take", "frame", len
  end
  if not gateway and b0 == 0xAA then
    if avail < 3 then return "more" end
    if at(tvb, off + 1) == 0xAA and at(tvb, off + 2) == 0xAA then return "take", "heartbeat", 3 end
  end
  return "drop", 1
end

-- ---- one message

local function add_common(t, tvb, off, len, kind, dir)
  t:add(f.kind, kind)
  t:add(f.dir, dir)
  t:add(f.message, tvb:range(off, len))
end

local function envelope(tvb, pinfo, t, off, len, dir, stream)
  local b = tvb:range(off, len):bytes()
  local function range(o, n) return tvb:range(off + o, n) end
  if len < 12 then
    -- a length byte below the envelope's own fields: the service takes these bytes and refuses them
    t:add_proto_expert_info(e.bad_frame, "Envelope of " .. len .. " bytes, shorter than its fields (网关数据校验失败)")
    t:append_text(" [too short]")
    return {bad = true}
  end
  local n = b:get_index(5)
  local gateway = hex(b, 4, 3, 2)
  t:add(f.gateway, range(2, 3), gateway)
  t:add(f.env_len, range(5, 1))
  t:add(f.way, range(7, 1))
  local info = "gateway " .. gateway .. " way " .. b:get_index(7)
  local crc_at, payload_off, payload_len
  if dir == "out" then
    t:add(f.env_kind, range(8, 1))
    crc_at, payload_off, payload_len = len - 3, 9, len - 13
  else
    t:add(f.status, range(8, 1))
    crc_at, payload_off, payload_len = n + 3, 13, n - 11
  end
  local want = crc16(b, 5, crc_at - 1)
  local got = b:get_index(crc_at) + b:get_index(crc_at + 1) * 256
  local item = t:add_le(f.env_crc, range(crc_at, 2))
  if want ~= got then
    item:add_proto_expert_info(e.bad_crc, string.format("Bad envelope CRC-16 %04X, should be %04X (网关数据校验失败)", got, want))
    t:add(f.crc_ok, false)
    t:append_text(", " .. info .. " [bad CRC]")
    return {bad = true, info = "envelope of " .. info .. " [bad CRC]"}
  end
  if dir == "in" and b:get_index(8) ~= 0 then
    t:add_proto_expert_info(e.downlink, "The gateway reports that the down-link to the meter failed")
    t:append_text(", " .. info .. ", down-link failed")
    return {info = "envelope of " .. info .. ": down-link to the meter failed"}
  end
  t:append_text(", " .. info)
  if payload_len < 1 then return {} end
  return device_frame(tvb, pinfo, t, off + payload_off, payload_len, dir, stream) or {}
end

local function dissect_message(tvb, pinfo, tree, off, len, kind, dir, stream)
  local t = tree:add(vantrel, tvb:range(off, len))
  add_common(t, tvb, off, len, kind, dir)
  local r = {}
  if kind == "envelope" then
    t:set_text("Vantrel gateway envelope")
    r = envelope(tvb, pinfo, t, off, len, dir, stream)
  elseif kind == "frame" then
    t:set_text("Vantrel")
    r = device_frame(tvb, pinfo, t, off, len, dir, stream) or {}
  elseif kind == "registration" then
    local text = tvb:range(off, len):string():gsub("[\r\n]+$", "")
    t:set_text("Vantrel gateway registration: " .. text)
    t:add(f.registration, tvb:range(off, len), text)
    local fields = {}
    for field in (text .. ";"):gmatch("([^;]*);") do fields[#fields + 1] = field end
    if fields[1] then t:add(f.serial, fields[1]) end
    if fields[6] then t:add(f.gateway, fields[6]) end
    r.info = "registration " .. text
  elseif kind == "report" then
    local serial = tostring(tvb:range(off, len):bytes()):upper()
    t:set_text("Vantrel meter registration report: " .. serial)
    t:add(f.serial, tvb:range(off, len), serial)
    r.info = "meter report " .. serial
  elseif kind == "heartbeat" then
    t:set_text("Vantrel heartbeat")
    if len == 11 then
      local b = tvb:range(off, len):bytes()
      local want, got = crc16(b, 5, 7), b:get_index(8) + b:get_index(9) * 256
      local item = t:add_le(f.env_crc, tvb:range(off + 8, 2))
      if want ~= got then item:add_proto_expert_info(e.bad_crc, "Bad heartbeat CRC-16") end
    end
    r.info = "heartbeat"
  end
  -- Every message carries each of these once, so that tshark's columns (-T fields) line up
  -- message by message; where a message has none, a hidden "-" stands in.
  if not r.meter then t:add(f.meter, "-"):set_hidden() end
  if not r.cmd then t:add(f.cmd, "-"):set_hidden() end
  if not r.json then t:add(f.json, "-"):set_hidden() end
  if not r.info then
    r.info = (r.cmd and (r.cmd .. " " .. (r.meter or "")) or kind) .. (r.bad and " [refused]" or "")
    if r.reason then r.info = r.info .. " " .. r.reason end
  end
  return r.info
end

-- ---- the dissector

function vantrel.dissector(tvb, pinfo, tree)
  local gw, dev = vantrel.prefs.gateway_port, vantrel.prefs.device_port
  local gateway = pinfo.dst_port == gw or pinfo.src_port == gw
  local service_port = gateway and gw or dev
  local dir = pinfo.dst_port == service_port and "in" or "out"
  local stream = tostring(tcp_stream() or "?")
  pinfo.cols.protocol = "VANTREL"
  local off, infos = 0, {}
  local skipped_from = nil
  local function flush_skipped(to)
    if skipped_from and to > skipped_from then
      local st = tree:add(vantrel, tvb:range(skipped_from, to - skipped_from), "Vantrel: skipped bytes")
      st:add(f.kind, "junk")
      st:add(f.dir, dir)
      st:add(f.skipped, tvb:range(skipped_from, to - skipped_from))
      st:add(f.message, tvb:range(skipped_from, to - skipped_from)):set_hidden()
      st:add(f.meter, "-"):set_hidden()
      st:add(f.cmd, "-"):set_hidden()
      st:add(f.json, "-"):set_hidden()
      -- the tail byte FEH after a gateway's envelope is expected, anything else is junk
      if not (to - skipped_from == 1 and at(tvb, skipped_from) == 0xFE) then
        st:add_proto_expert_info(e.junk, string.format("%d byte(s) skipped before the next message", to - skipped_from))
        infos[#infos + 1] = "junk"
      end
    end
    skipped_from = nil
  end
  while off < tvb:len() do
    local step, a, len
    if dir == "in" then step, a, len = next_inbound(tvb, off, gateway) else step, a, len = next_outbound(tvb, off, gateway) end
    if step == "more" then
      -- Bytes skipped just before are shown once, with the message they precede; a long run of
      -- them is shown now, so that a stream of junk is not held back without end.
      if skipped_from and off - skipped_from > WINDOW then flush_skipped(off) end
      pinfo.desegment_offset = skipped_from or off
      skipped_from = nil
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    elseif step == "drop" then
      skipped_from = skipped_from or off
      off = off + a
    else
      flush_skipped(off)
      infos[#infos + 1] = dissect_message(tvb, pinfo, tree, off, len, a, dir, stream)
      off = off + len
    end
  end
  flush_skipped(off)
  if #infos > 0 then pinfo.cols.info = (dir == "in" and "to service: " or "from service: ") .. table.concat(infos, "; ") end
  return tvb:len()
end

-- ---- registration on the ports, again whenever the preferences change

local registered = {}
local function register_ports()
  local tcp = DissectorTable.get("tcp.port")
  for _, port in ipairs(registered) do tcp:remove(port, vantrel) end
  registered = {vantrel.prefs.gateway_port, vantrel.prefs.device_port}
  for _, port in ipairs(registered) do tcp:add(port, vantrel) end
end

function vantrel.prefs_changed() register_ports() end

function vantrel.init()
  in_flight_mask = {}
  reply_mask = {}
end

register_ports()
