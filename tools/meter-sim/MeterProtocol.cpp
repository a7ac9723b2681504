// The meter side of the wire protocol for meter-sim (see MeterProtocol.h). The CRC is computed
// bit by bit here on purpose: the peer must not share the service's code, or a fault in it would
// cancel out on both ends of the link.
#include "tools/meter-sim/MeterProtocol.h"

#include <algorithm>
#include <initializer_list>
#include <ctime>

namespace peer {

namespace {

constexpr std::uint8_t kFrameStart = 0x68;
constexpr std::uint8_t kFrameEnd = 0x16;
constexpr std::uint8_t kEnvelopeHead = 0xFF;
constexpr std::uint8_t kEnvelopeMarker = 0xEE;
constexpr std::uint8_t kEnvelopeKind = 0x11;
constexpr std::uint8_t kEnvelopeTail = 0xFE;
constexpr std::array<std::uint8_t, 11> kGatewayHeartbeat{0xFF, 0xFF, 0x99, 0x99, 0x99, 0x06,
                                                          0x80, 0x06, 0xFE, 0xC9, 0xFE};
constexpr std::uint8_t kMeterHeartbeatByte = 0xAA;
constexpr std::size_t kMeterHeartbeatSize = 3;
constexpr std::size_t kBlockSize = 48;  // one road's block in a data-set reading

std::uint16_t Crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint8_t PairByte(char hi, char lo) {
  const int h = HexDigit(hi), l = HexDigit(lo);
  return h < 0 || l < 0 ? 0 : static_cast<std::uint8_t>(h * 16 + l);
}

std::uint8_t Bcd(unsigned v) { return static_cast<std::uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
unsigned FromBcd(std::uint8_t b) { return (b >> 4) * 10u + (b & 0x0F); }

// `value` as `bytes` BCD bytes, least significant pair first.
void PutBcd(TBytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(Bcd(static_cast<unsigned>(value % 100)));
    value /= 100;
  }
}

void PutWord(TBytes& out, std::uint16_t w) {
  out.push_back(static_cast<std::uint8_t>(w & 0xFF));
  out.push_back(static_cast<std::uint8_t>(w >> 8));
}

// Bytes from the front up to (not including) the first byte in `starts`, as one Malformed message.
TMessage TakeStray(TBytes& stream, std::initializer_list<std::uint8_t> starts, std::size_t from) {
  std::size_t end = from;
  while (end < stream.size() && std::find(starts.begin(), starts.end(), stream[end]) == starts.end()) ++end;
  TMessage m;
  m.kind = TMessage::TKind::Malformed;
  m.raw.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
  m.problem = "bytes that start no message";
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
  return m;
}

TMessage TakeFront(TBytes& stream, std::size_t n) {
  TMessage m;
  m.raw.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
  return m;
}

// One 48-byte block of a data-set reading for one road (1 to 4); the values follow the meter's
// history.
void PutReadingBlock(TBytes& out, const TMeterState& meter, unsigned road) {
  const std::uint64_t energy = meter.energyHundredths[road - 1] % 100000000;
  PutBcd(out, meter.switchCount, 4);
  PutBcd(out, energy, 4);             // total
  PutBcd(out, energy / 4, 4);         // the four tariff shares
  PutBcd(out, energy / 4, 4);
  PutBcd(out, energy / 4, 4);
  PutBcd(out, energy - 3 * (energy / 4), 4);
  PutBcd(out, 2203, 2);               // 220.3 V
  PutBcd(out, 1500 + road * 250, 3);  // current in thousandths of an ampere
  PutBcd(out, 330 + road * 50, 3);    // power in thousandths
  PutBcd(out, 950, 2);                // power factor 0.950
  PutBcd(out, 5000, 2);               // 50.00 Hz
  PutWord(out, meter.stateWord);
  PutBcd(out, 251, 2);  // temperatures in tenths of a degree
  PutBcd(out, 187, 2);
  PutBcd(out, 305, 2);
  const auto balance = static_cast<std::uint32_t>(static_cast<std::int32_t>(meter.balanceHundredths));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(balance >> (8 * i)));
}

// A BCD number of `bytes` bytes from `at`, least significant pair first.
std::uint64_t ReadBcd(std::span<const std::uint8_t> params, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes; i > 0; --i) v = v * 100 + (at + i - 1 < params.size() ? FromBcd(params[at + i - 1]) : 0);
  return v;
}

// The purchase amount of a 6414 request in hundredths (signed), from its BCD digits and sign bit.
std::int64_t PurchaseHundredths(std::span<const std::uint8_t> params) {
  if (params.size() < 8) return 0;
  const std::int64_t digits = static_cast<std::int64_t>(params[7] & 0x0F) * 1000000 +
                              static_cast<std::int64_t>(ReadBcd(params, 4, 3));
  return (params[7] & 0x10) != 0 ? -digits : digits;
}

// The energy counters grow by 0.01 kWh every 10 s per road (road r: r hundredths), with the host's
// clock, so that successive readings rise like a real meter's.
void GrowEnergy(TMeterState& meter, std::int64_t now) {
  if (meter.energyTime == 0 || now < meter.energyTime) meter.energyTime = now;
  const std::int64_t steps = (now - meter.energyTime) / 10;
  if (steps <= 0) return;
  for (std::size_t r = 0; r < meter.energyHundredths.size(); ++r) {
    meter.energyHundredths[r] = (meter.energyHundredths[r] + static_cast<std::uint64_t>(steps) * (r + 1)) % 100000000;
  }
  meter.energyTime += steps * 10;
}

// The parameter blocks: the size of the data after the DI in a write (and in the read's reply), whether
// the block begins with the road byte, and what the meter holds before anything was written.
struct TBlockKind {
  std::uint8_t di;
  std::size_t size;
  bool road;
};
constexpr std::array<TBlockKind, 7> kBlocks{{{0x05, 16, false},
                                             {0x85, 176, true},
                                             {0x86, 12, true},
                                             {0x87, 43, true},
                                             {0x88, 32, true},
                                             {0x89, 7, true},
                                             {0x8A, 16, false}}};

const TBlockKind* BlockKind(std::uint8_t di) {
  for (const TBlockKind& k : kBlocks) {
    if (k.di == di) return &k;
  }
  return nullptr;
}

TBytes DefaultBlock(const TBlockKind& kind) {
  TBytes b;
  switch (kind.di) {
    case 0x05:  // rates 1.2000, 0.8000, 0.6000, 0.3000
      for (const unsigned rate : {12000u, 8000u, 6000u, 3000u}) PutBcd(b, rate, 4);
      break;
    case 0x89:  // road, trips in total, malignant-load trips, closing delay, current trips, power jump
      b = {0x01, 3, 1, 30, 2, 10, 0};
      break;
    case 0x8A:  // 250.5 V for 05 s, 180.0 V for 10 s, 85.3 degrees for 03 s
      b = {0x05, 0x25, 0x05, 0x00, 0x18, 0x10, 0x53, 0x08, 0x03};
      break;
    default:  // schedules and limits: nothing enabled
      break;
  }
  b.resize(kind.size, 0x00);
  return b;
}

bool IsCommand(const std::string& code, std::initializer_list<const char*> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](const char* c) { return code == c; });
}

}  // namespace

std::optional<TMessage> TakeGatewayMessage(TBytes& stream) {
  if (stream.empty()) return std::nullopt;
  if (stream[0] != kEnvelopeHead) return TakeStray(stream, {kEnvelopeHead}, 0);
  if (stream.size() < 2) return std::nullopt;
  if (stream[1] != kEnvelopeHead) return TakeStray(stream, {kEnvelopeHead}, 1);
  if (stream.size() < 7) return std::nullopt;
  if (stream[6] == kGatewayHeartbeat[6]) {
    if (stream.size() < kGatewayHeartbeat.size()) return std::nullopt;
    TMessage m = TakeFront(stream, kGatewayHeartbeat.size());
    if (std::equal(m.raw.begin(), m.raw.end(), kGatewayHeartbeat.begin())) {
      m.kind = TMessage::TKind::GatewayHeartbeat;
    } else {
      m.problem = "a heartbeat that is not the fixed gateway heartbeat";
    }
    return m;
  }
  if (stream[6] != kEnvelopeMarker) return TakeStray(stream, {kEnvelopeHead}, 2);
  const std::size_t n = stream[5];  // N: frame length + 7
  if (n < 7 + 14) {
    TMessage m = TakeFront(stream, 7);
    m.problem = "an envelope too short to carry a frame";
    return m;
  }
  const std::size_t total = n + 6;
  if (stream.size() < total) return std::nullopt;
  TMessage m = TakeFront(stream, total);
  const std::size_t frameLen = n - 7;
  const std::uint16_t crc = Crc16(std::span(m.raw).subspan(5, frameLen + 5));
  if (m.raw[8] != kEnvelopeKind) {
    m.problem = "envelope kind byte is not 11H";
  } else if (m.raw[9 + frameLen] != 0xFF) {
    m.problem = "no FFH after the frame";
  } else if (m.raw[10 + frameLen] != (crc & 0xFF) || m.raw[11 + frameLen] != (crc >> 8)) {
    m.problem = "envelope CRC wrong";
  } else if (m.raw[12 + frameLen] != kEnvelopeTail) {
    m.problem = "envelope tail is not FEH";
  } else {
    m.kind = TMessage::TKind::Envelope;
    m.way = m.raw[7];
    std::copy_n(m.raw.begin() + 2, 3, m.gatewayId.begin());
    m.frame.assign(m.raw.begin() + 9, m.raw.begin() + 9 + static_cast<std::ptrdiff_t>(frameLen));
  }
  return m;
}

std::optional<TMessage> TakeDeviceMessage(TBytes& stream) {
  if (stream.empty()) return std::nullopt;
  if (stream[0] == kMeterHeartbeatByte) {
    std::size_t run = 0;
    while (run < stream.size() && run < kMeterHeartbeatSize && stream[run] == kMeterHeartbeatByte) ++run;
    if (run == kMeterHeartbeatSize) {
      TMessage m = TakeFront(stream, kMeterHeartbeatSize);
      m.kind = TMessage::TKind::MeterHeartbeat;
      return m;
    }
    if (run == stream.size()) return std::nullopt;  // more may follow
    TMessage m = TakeFront(stream, run);
    m.problem = "a short run of AAH";
    return m;
  }
  if (stream[0] != kFrameStart) return TakeStray(stream, {kFrameStart, kMeterHeartbeatByte}, 0);
  if (stream.size() < 10) return std::nullopt;
  const std::size_t total = stream[9] + 13u;
  if (stream.size() < total) return std::nullopt;
  TMessage m = TakeFront(stream, total);
  std::string why;
  if (ReadFrame(m.raw, why)) {
    m.kind = TMessage::TKind::Frame;
    m.frame = m.raw;
  } else {
    m.problem = why;
  }
  return m;
}

std::optional<TFrameView> ReadFrame(std::span<const std::uint8_t> frame, std::string& why) {
  if (frame.size() < 14) {
    why = "frame shorter than 14 bytes";
    return std::nullopt;
  }
  const std::size_t l = frame[9];
  if (frame[0] != kFrameStart || frame[7] != kFrameStart) {
    why = "start bytes are not 68H";
  } else if (frame.size() != l + 13 || l < 1) {
    why = "length byte does not match the frame";
  } else if (frame[12 + l] != kFrameEnd) {
    why = "end byte is not 16H";
  } else {
    const std::uint16_t crc = Crc16(frame.subspan(8, l + 2));
    if (frame[10 + l] != (crc & 0xFF) || frame[11 + l] != (crc >> 8)) {
      why = "frame CRC wrong";
    } else {
      TFrameView v;
      std::copy_n(frame.begin() + 1, 6, v.address.begin());
      v.control = frame[8];
      v.di = frame[10];
      v.params = frame.subspan(11, l - 1);
      return v;
    }
  }
  return std::nullopt;
}

std::array<std::uint8_t, 6> AddressBytes(const std::string& text) {
  std::array<std::uint8_t, 6> out{};
  for (std::size_t i = 0; i < 6 && text.size() == 12; ++i) out[5 - i] = PairByte(text[2 * i], text[2 * i + 1]);
  return out;
}

std::string AddressText(std::span<const std::uint8_t, 6> bytes) {
  std::array<std::uint8_t, 6> reversed{};
  std::reverse_copy(bytes.begin(), bytes.end(), reversed.begin());
  return HexText(reversed);
}

std::array<std::uint8_t, 3> GatewayIdBytes(const std::string& id) {
  const std::string six = ("000000" + id).substr(id.size());
  return {PairByte(six[4], six[5]), PairByte(six[2], six[3]), PairByte(six[0], six[1])};
}

TBytes BuildFrame(std::span<const std::uint8_t, 6> address, std::uint8_t control, std::span<const std::uint8_t> data) {
  // Sized up front and filled by offset, as the layout reads (index loops: GCC 12 takes copies into
  // a vector of computed size for out-of-bounds writes).
  TBytes f(data.size() + 13);
  f[0] = kFrameStart;
  for (std::size_t i = 0; i < address.size(); ++i) f[1 + i] = address[i];
  f[7] = kFrameStart;
  f[8] = control;
  f[9] = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) f[10 + i] = data[i];
  const std::uint16_t crc = Crc16(std::span(f).subspan(8, data.size() + 2));
  f[10 + data.size()] = static_cast<std::uint8_t>(crc & 0xFF);
  f[11 + data.size()] = static_cast<std::uint8_t>(crc >> 8);
  f[12 + data.size()] = kFrameEnd;
  return f;
}

TBytes BuildGatewayEnvelope(std::span<const std::uint8_t, 3> gatewayId, std::uint8_t way, std::uint8_t status,
                            std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  TBytes e(n + 17, 0x00);  // offsets 9 to 12 stay 00H
  e[0] = e[1] = kEnvelopeHead;
  for (std::size_t i = 0; i < gatewayId.size(); ++i) e[2 + i] = gatewayId[i];
  e[5] = static_cast<std::uint8_t>(n + 11);  // N: from this byte to the CRC high byte
  e[6] = kEnvelopeMarker;
  e[7] = way;
  e[8] = status;
  for (std::size_t i = 0; i < n; ++i) e[13 + i] = frame[i];
  e[13 + n] = 0xFF;
  const std::uint16_t crc = Crc16(std::span(e).subspan(5, n + 9));
  e[14 + n] = static_cast<std::uint8_t>(crc & 0xFF);
  e[15 + n] = static_cast<std::uint8_t>(crc >> 8);
  e[16 + n] = kEnvelopeTail;
  return e;
}

std::string CommandCode(std::uint8_t di, std::uint8_t control) {
  return HexText(std::array<std::uint8_t, 2>{di, control});
}

bool SetMeterClock(TMeterState& meter, std::span<const std::uint8_t> clock, std::int64_t now) {
  if (clock.size() < 6) return false;
  std::tm tm{};
  tm.tm_sec = static_cast<int>(FromBcd(clock[0]));
  tm.tm_min = static_cast<int>(FromBcd(clock[1]));
  tm.tm_hour = static_cast<int>(FromBcd(clock[2]));
  tm.tm_mday = static_cast<int>(FromBcd(clock[3]));
  tm.tm_mon = static_cast<int>(FromBcd(clock[4])) - 1;
  tm.tm_year = static_cast<int>(FromBcd(clock[5])) + 100;
  tm.tm_isdst = -1;
  if (tm.tm_sec > 59 || tm.tm_min > 59 || tm.tm_hour > 23 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    return false;
  }
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  meter.clockOffset = static_cast<std::int64_t>(t) - now;
  return true;
}

TBytes ErrorReply(std::span<const std::uint8_t, 6> address, std::uint8_t errorCode) {
  return BuildFrame(address, 0xCC, std::array<std::uint8_t, 1>{errorCode});
}

TReply AnswerRequest(const TFrameView& request, TMeterState& meter, std::uint8_t errorCode, std::int64_t now) {
  TReply r;
  r.command = CommandCode(request.di, request.control);
  const std::string& code = r.command;
  const std::uint8_t road = request.params.empty() ? 1 : request.params[0];
  TBytes data{request.di};
  const auto answer = [&](std::uint8_t control) {
    r.frame = BuildFrame(request.address, control, data);
    return r;
  };
  const auto answerState = [&](std::uint8_t control) {
    PutWord(data, meter.stateWord);
    return answer(control);
  };
  const auto refuse = [&] {
    r.error = true;
    r.frame = ErrorReply(request.address, errorCode);
    return r;
  };
  GrowEnergy(meter, now);

  if (code == "0311") {
    const std::time_t t = static_cast<std::time_t>(now + meter.clockOffset);
    std::tm tm{};
    localtime_r(&t, &tm);
    for (const int v : {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_wday, tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100}) {
      data.push_back(Bcd(static_cast<unsigned>(v)));
    }
    return answer(0x91);
  }
  if (code == "0811") {
    // One block per road asked for in the mask (bits 4 to 7 stand for roads 1 to 4).
    const std::uint8_t mask = request.params.empty() ? 0 : request.params[0];
    unsigned blocks = 0;
    for (unsigned bit = 4; bit < 8; ++bit) {
      if ((mask & (1u << bit)) == 0) continue;
      PutReadingBlock(data, meter, bit - 3);
      ++blocks;
    }
    if (blocks == 0) PutReadingBlock(data, meter, 1);
    ++meter.readings;
    return answer(0x91);
  }
  if (const TBlockKind* kind = BlockKind(request.di)) {
    auto stored = meter.blocks.find(kind->di);
    if (request.control == 0x11) {  // a read: the block as last written
      TBytes block = stored != meter.blocks.end() ? stored->second : DefaultBlock(*kind);
      if (kind->road) block[0] = road;
      data.insert(data.end(), block.begin(), block.end());
      return answer(0x91);
    }
    if (request.control == 0x14) {  // a write: kept whole, if it has the block's size
      if (request.params.size() != kind->size) return refuse();
      meter.blocks[kind->di].assign(request.params.begin(), request.params.end());
      return answerState(0x94);
    }
    return refuse();
  }
  if (code == "211C" || code == "221C") {
    // 211C opens the relay, 221C releases the remote control and closes it again.
    const bool open = code == "211C";
    if (open == ((meter.stateWord & 1) != 0)) ++meter.switchCount;
    meter.stateWord = static_cast<std::uint16_t>(open ? meter.stateWord & ~1u : meter.stateWord | 1u);
    return answerState(0x9C);
  }
  if (code == "2C1C" || code == "2D1C") {
    // Zeroes or sets the energy count of the road (1 to 4; any other: all roads).
    const std::uint64_t value = code == "2C1C" ? 0 : ReadBcd(request.params, 9, 4);
    for (std::size_t i = 0; i < meter.energyHundredths.size(); ++i) {
      if (road < 1 || road > 4 || i + 1 == road) meter.energyHundredths[i] = value;
    }
    return answerState(0x9C);
  }
  if (IsCommand(code, {"231C", "241C", "251C", "261C"})) return answerState(0x9C);
  if (code == "6414") {
    meter.balanceHundredths = std::clamp<std::int64_t>(meter.balanceHundredths + PurchaseHundredths(request.params),
                                                       -2000000000, 2000000000);
    return answerState(0x94);
  }
  if (IsCommand(code, {"6614", "6618", "6619"})) {
    if (!SetMeterClock(meter, request.params, now)) return refuse();
    return answerState(static_cast<std::uint8_t>(request.control + 0x80));
  }
  return refuse();
}

std::string HexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

std::optional<TBytes> ParseHex(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c == ' ') continue;
    if (HexDigit(c) < 0) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  TBytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) out.push_back(PairByte(digits[i], digits[i + 1]));
  return out;
}

}  // namespace peer
