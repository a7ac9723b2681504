#include "service/protocol/ReplyDecoder.h"

#include <charconv>
#include <cstdio>
#include <initializer_list>

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Utilities.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/JsonText.h"

namespace vantrel {

namespace {

constexpr std::uint8_t kReplyRead = 0x91;
constexpr std::uint8_t kReplyWrite = 0x94;
constexpr std::uint8_t kReplyControl = 0x9C;
constexpr std::uint8_t kReplyError = 0xCC;
constexpr std::size_t kBlock = 48;

// Reads the values of one frame at fixed offsets; every read is checked against the frame.
class TReader {
 public:
  // Keeps only a view of the frame, so the caller's bytes must outlive the reader.
  TReader(std::span<const std::uint8_t> frame, std::string command) : f(frame), fCommand(std::move(command)) {}

  // Refuses a reply whose data length byte promises fewer bytes than the layout reads.
  void Need(int minLength) const {
    // The length byte counts from the DI at offset 10, so Need(17) covers offsets 10 to 26. The
    // size test comes first to keep f[9] inside the frame.
    if (f.size() < 10 || f[9] < minLength) {
      throw TReplyError(TReplyError::TKind::TooShort, fCommand,
                        fmt::format("reply {} too short: data length {} below {}", fCommand,
                                    f.size() < 10 ? 0 : f[9], minLength));
    }
  }
  std::uint8_t Byte(std::size_t offset) const {
    // The check above keeps every offset inside the frame; this guards the guard.
    if (offset >= f.size()) {
      throw TReplyError(TReplyError::TKind::TooShort, fCommand, fmt::format("reply {} read past its end", fCommand));
    }
    return f[offset];
  }
  std::string Hex(std::initializer_list<std::size_t> offsets) const {
    std::string s;
    for (std::size_t o : offsets) {
      const std::uint8_t b = Byte(o);
      s += BytesToHexStr(std::span(&b, 1));
    }
    return s;
  }
  // The hex text of the bytes (most significant first) as a decimal number, or `def` when a digit
  // is A-F.
  std::int64_t Bcd(std::initializer_list<std::size_t> offsets, std::int64_t def = 0) const {
    std::int64_t v = 0;
    for (std::size_t o : offsets) {
      const std::uint8_t b = Byte(o);
      const int hi = b >> 4, lo = b & 0x0F;
      // One digit A-F discards the whole number, not just its pair: 12H 3AH gives `def`, while 12H
      // 34H gives 1234.
      if (hi > 9 || lo > 9) return def;
      v = v * 100 + hi * 10 + lo;
    }
    return v;
  }
  std::uint16_t Word(std::size_t low) const {
    return static_cast<std::uint16_t>(Byte(low) | (Byte(low + 1) << 8));
  }
  const std::string& Command() const { return fCommand; }

 private:
  std::span<const std::uint8_t> f;
  std::string fCommand;
};

// A value held in single precision, written with `digits` decimals (as "%.*f" writes it).
std::string Fixed(float value, int digits) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, digits);
  return std::string(buf, r.ptr);
}

// The division is done in double and narrowed once. Single precision shows in large values:
// 99999999 with divisor 100 is later written as 1000000.00.
float Scale(std::int64_t bcd, double divisor) { return static_cast<float>(static_cast<double>(bcd) / divisor); }

std::string DateText(const TReader& r, int year, std::int64_t month, std::int64_t day, std::int64_t hour,
                     std::int64_t minute, std::int64_t second) {
  TLocalTime t;
  t.year = year;
  t.month = static_cast<int>(month);
  t.day = static_cast<int>(day);
  t.hour = static_cast<int>(hour);
  t.minute = static_cast<int>(minute);
  t.second = static_cast<int>(second);
  if (!IsValidLocalTime(t)) {
    throw TReplyError(TReplyError::TKind::BadDate, r.Command(),
                      fmt::format("reply {}: {:04}-{:02}-{:02} {:02}:{:02}:{:02} is not a date", r.Command(), year,
                                  month, day, hour, minute, second));
  }
  return FormatDateTime(t);
}

// Offset 14 is not read. A day or month byte holding a digit A-F falls back to 1, since 0 would
// not make a date; the other fields fall back to 0.
void Clock0311(const TReader& r, TJsonWriter& w) {
  r.Need(8);
  w.Key("deviceTime")
      .String(DateText(r, 2000 + static_cast<int>(r.Bcd({17})), r.Bcd({16}, 1), r.Bcd({15}, 1), r.Bcd({13}),
                       r.Bcd({12}), r.Bcd({11})));
}

void Rates0511(const TReader& r, TJsonWriter& w) {
  r.Need(17);
  const char* keys[] = {"topRate", "peakRate", "flatRate", "valleyRate"};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t o = 11 + 4 * i;
    // The lowest pair comes first in the frame: 83 52 00 00 is read as 00005283 and written as
    // 0.5283.
    w.Key(keys[i]).Literal(Fixed(Scale(r.Bcd({o + 3, o + 2, o + 1, o}), 10000.0), 4));
  }
}

int RoadOfBlock(std::string_view mask, std::size_t block) {
  std::size_t ones = 0;
  for (std::size_t n = 0; n < mask.size(); ++n) {
    // The count rises only on a '1', because && skips the increment otherwise: with mask 0110,
    // block 0 is road 2, block 1 is road 3 and block 2 gives -1.
    if (mask[n] == '1' && ones++ == block) return static_cast<int>(n) + 1;
  }
  return -1;
}

void DataSet0811(const TReader& r, std::span<const std::uint8_t> frame, std::string_view roadMask, TJsonWriter& w) {
  // Must precede the subtraction below: a length byte of 0 would wrap `data` to a huge count.
  r.Need(1);
  const std::size_t data = frame[9] - 1u;  // bytes after the DI
  // A last block cut short would report values read from the checksum and beyond: refused whole.
  if (data % kBlock != 0 && data / kBlock < 4) r.Need(static_cast<int>((data / kBlock + 1) * kBlock + 1));
  const std::size_t blocks = std::min<std::size_t>(data / kBlock, 4);
  const std::string mask = roadMask.size() == 4 ? std::string(roadMask) : std::string(kDefaultRoadMask);

  float sumZ = 0, sumJ = 0, sumF = 0, sumP = 0, sumG = 0, sumCurrent = 0, sumEfficiency = 0, lastBalance = 0;
  w.Key("list").BeginArray();
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t b = 11 + kBlock * i;
    auto quad = [&](std::size_t o) { return Scale(r.Bcd({b + o + 3, b + o + 2, b + o + 1, b + o}), 100.0); };
    const float z = quad(4), j = quad(8), f = quad(12), p = quad(16), g = quad(20);
    const float current = Scale(r.Bcd({b + 28, b + 27, b + 26}), 1000.0);
    const float efficiency = Scale(r.Bcd({b + 31, b + 30, b + 29}), 1000.0);
    // The balance is a signed binary number in hundredths, low byte first, unlike the BCD amounts
    // above: 9C FF FF FF is -100 and gives -1.00.
    const std::uint32_t raw = static_cast<std::uint32_t>(r.Byte(b + 44)) | (r.Byte(b + 45) << 8) |
                              (r.Byte(b + 46) << 16) | (static_cast<std::uint32_t>(r.Byte(b + 47)) << 24);
    const float balance = static_cast<float>(static_cast<std::int32_t>(raw) / 100.0);

    w.BeginObject();
    w.Key("road").Integer(RoadOfBlock(mask, i));
    w.Key("switchCount").Integer(r.Bcd({b + 3, b + 2, b + 1, b}));
    w.Key("elecZ").Literal(Fixed(z, 2));
    w.Key("elecJ").Literal(Fixed(j, 2));
    w.Key("elecF").Literal(Fixed(f, 2));
    w.Key("elecP").Literal(Fixed(p, 2));
    w.Key("elecG").Literal(Fixed(g, 2));
    w.Key("voltage").Literal(Fixed(Scale(r.Bcd({b + 25, b + 24}), 10.0), 1));
    w.Key("current").Literal(Fixed(current, 3));
    w.Key("efficiency").Literal(Fixed(efficiency, 3));
    w.Key("efficiencyFactor").Literal(Fixed(Scale(r.Bcd({b + 33, b + 32}), 1000.0), 3));
    w.Key("frequency").Literal(Fixed(Scale(r.Bcd({b + 35, b + 34}), 100.0), 2));
    w.Key("deviceState").String(WordToBinStr(r.Word(b + 36)));
    w.Key("temperatureIn").Literal(Fixed(Scale(r.Bcd({b + 39, b + 38}), 10.0), 1));
    w.Key("temperatureOut").Literal(Fixed(Scale(r.Bcd({b + 41, b + 40}), 10.0), 1));
    w.Key("temperatureInside").Literal(Fixed(Scale(r.Bcd({b + 43, b + 42}), 10.0), 1));
    w.Key("balance").Literal(Fixed(balance, 2));
    w.EndObject();

    sumZ += z;
    sumJ += j;
    sumF += f;
    sumP += p;
    sumG += g;
    sumCurrent += current;
    sumEfficiency += efficiency;
    // Overwritten, not added: balanceA is the balance of the last block, or 0.00 without blocks,
    // while the other totals are sums over the blocks.
    lastBalance = balance;
  }
  w.EndArray();
  w.Key("elecZA").Literal(Fixed(sumZ, 2));
  w.Key("elecJA").Literal(Fixed(sumJ, 2));
  w.Key("elecFA").Literal(Fixed(sumF, 2));
  w.Key("elecPA").Literal(Fixed(sumP, 2));
  w.Key("elecGA").Literal(Fixed(sumG, 2));
  w.Key("currentA").Literal(Fixed(sumCurrent, 3));
  w.Key("efficiencyA").Literal(Fixed(sumEfficiency, 3));
  w.Key("balanceA").Literal(Fixed(lastBalance, 2));
}

void Schedule8511(const TReader& r, TJsonWriter& w) {
  r.Need(177);
  w.Key("list").BeginArray();
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t d = 12 + 25 * i;
    w.BeginObject();
    w.Key("name").String("d" + std::to_string(i));
    w.Key("enable").Bool((r.Byte(d) & 0x80) != 0);
    for (std::size_t j = 0; j < 6; ++j) {
      // `o` lies one byte before the group, because the day's flag sits at `d`: for d1 and g2, `d`
      // is 37 and `o` is 41, so the start time is at 42 and 43 and the end time at 44 and 45.
      const std::size_t o = d + 4 * j;
      w.Key("g" + std::to_string(j + 1)).BeginObject();
      w.Key("startTime").String(r.Hex({o + 2}) + ":" + r.Hex({o + 1}));
      w.Key("endTime").String(r.Hex({o + 4}) + ":" + r.Hex({o + 3}));
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
}

void Holiday8611(const TReader& r, TJsonWriter& w) {
  // Enough for the flag alone, so a disabled reply may stop there; the length for both dates is
  // demanded only once the flag is 01H.
  r.Need(3);
  const bool enabled = r.Byte(12) == 0x01;
  w.Key("enable").Bool(enabled);
  if (!enabled) {
    w.Key("startTime").String("2000-01-01 00:00:00");
    w.Key("endTime").String("2000-01-01 00:00:00");
    return;
  }
  r.Need(13);
  auto when = [&](std::size_t o) {  // minute, hour, day, month, year at o .. o + 4
    const std::string yearText = "20" + r.Hex({o + 4});
    int year = 0;
    // A digit A-F turns the year into -1 and the `year >= 0` test keeps it there, so a year byte
    // of 2AH is passed on as 0. A bad day or month also falls back to 0 here, not to 1 as in
    // Clock0311.
    for (char c : yearText) year = (c >= '0' && c <= '9' && year >= 0) ? year * 10 + (c - '0') : -1;
    return DateText(r, year < 0 ? 0 : year, r.Bcd({o + 3}), r.Bcd({o + 2}), r.Bcd({o + 1}), r.Bcd({o}), 0);
  };
  w.Key("startTime").String(when(13));
  w.Key("endTime").String(when(18));
}

void LoadLimits8711(const TReader& r, TJsonWriter& w) {
  r.Need(44);
  w.Key("list").BeginArray();
  for (std::size_t j = 0; j < 6; ++j) {
    const std::size_t g = 12 + 7 * j;
    w.BeginObject();
    w.Key("name").String("g" + std::to_string(j + 1));
    // Each group has its own flag, and any value other than 01H counts as off.
    w.Key("enable").Bool(r.Byte(g) == 0x01);
    w.Key("powerStart").Literal(r.Hex({g + 2, g + 1}));
    w.Key("powerEnd").Literal(r.Hex({g + 4, g + 3}));
    w.Key("PFStart").Literal(r.Hex({g + 5}));
    w.Key("PFEnd").Literal(r.Hex({g + 6}));
    w.EndObject();
  }
  w.EndArray();
}

void TimeLimits8811(const TReader& r, TJsonWriter& w) {
  r.Need(33);
  // One flag covers the whole list, which is why the groups start at 13 and not at 12.
  w.Key("enable").Bool(r.Byte(12) == 0x01);
  w.Key("list").BeginArray();
  for (std::size_t j = 0; j < 6; ++j) {
    const std::size_t g = 13 + 5 * j;
    w.BeginObject();
    w.Key("name").String("g" + std::to_string(j + 1));
    w.Key("time").String(r.Hex({g + 1}) + ":" + r.Hex({g}));
    w.Key("power").Literal(r.Hex({g + 4, g + 3, g + 2}));
    w.EndObject();
  }
  w.EndArray();
}

void Trips8911(const TReader& r, TJsonWriter& w) {
  r.Need(7);
  const char* keys[] = {"trippingTotalNum", "malignantLoadTripping", "delayClosingTime", "trippingCurrNum",
                        "powerJumpValue"};
  // The values are plain binary, so 64H is reported as 100. Offset 11, where the write command
  // puts the road, is not reported.
  for (std::size_t i = 0; i < 5; ++i) w.Key(keys[i]).Integer(r.Byte(12 + i));
}

void Protection8A11(const TReader& r, TJsonWriter& w) {
  r.Need(10);
  const char* keys[] = {"overvoltage", "undervoltage", "overTemperature"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t o = 11 + 3 * i;
    // The bytes 35 25 give 2535 and are written as 253.5; a digit A-F gives 0.0.
    w.Key(keys[i]).Literal(Fixed(Scale(r.Bcd({o + 1, o}), 10.0), 1));
    w.Key(std::string(keys[i]) + "Time").Literal(r.Hex({o + 2}));
  }
}

bool OneOf(std::uint8_t di, std::initializer_list<std::uint8_t> list) {
  for (std::uint8_t x : list) {
    if (x == di) return true;
  }
  return false;
}

}  // namespace

std::string FrameAddress(std::span<const std::uint8_t> frame) {
  std::string s;
  // Stopping below 1 keeps the unsigned index from wrapping. With fewer than seven bytes the loop
  // ends at once, so the text is empty and not partial.
  for (std::size_t o = 6; o >= 1 && o < frame.size(); --o) {
    const std::uint8_t b = frame[o];
    s += BytesToHexStr(std::span(&b, 1));
  }
  return s;
}

std::string RoadMaskOf(std::string_view commandJson) {
  const auto json = ParseJson(commandJson);
  return json ? RoadMaskOfJson(*json) : std::string(kDefaultRoadMask);
}

std::string RoadMaskOfJson(const TJson& command) {
  const std::string road = JsonText(command, "road");
  // Only the length is checked; RoadOfBlock treats any character other than '1' as a road without
  // a block.
  return road.size() == 4 ? road : std::string(kDefaultRoadMask);
}

TMeterReply DecodeReply(std::span<const std::uint8_t> frame, std::string_view roadMask) {
  TMeterReply reply;
  if (frame.size() < 11) return reply;
  const std::uint8_t c = frame[8];
  const std::uint8_t di = frame[10];
  const std::string diText = BytesToHexStr(std::span(&di, 1));

  if (c == kReplyError) {
    TReader(frame, "").Need(1);
    reply.Reason = "错误代码[" + diText + "]";
    return reply;
  }
  const char* suffix = c == kReplyRead ? "11" : c == kReplyWrite ? "14" : c == kReplyControl ? "1C" : nullptr;
  if (suffix == nullptr) return reply;
  const bool known =
      (c == kReplyRead && OneOf(di, {0x03, 0x05, 0x08, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A})) ||
      (c == kReplyWrite && OneOf(di, {0x05, 0x64, 0x66, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A})) ||
      (c == kReplyControl && OneOf(di, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x2C, 0x2D}));
  if (!known) return reply;

  const std::string command = diText + suffix;
  const TReader r(frame, command);
  TJsonWriter w;
  w.BeginObject().Key("command").String(command);
  if (c != kReplyRead) {
    r.Need(3);
    w.Key("deviceState").String(WordToBinStr(r.Word(11)));
  } else {
    switch (di) {
      case 0x03: Clock0311(r, w); break;
      case 0x05: Rates0511(r, w); break;
      case 0x08: DataSet0811(r, frame, roadMask, w); break;
      case 0x85: Schedule8511(r, w); break;
      case 0x86: Holiday8611(r, w); break;
      case 0x87: LoadLimits8711(r, w); break;
      case 0x88: TimeLimits8811(r, w); break;
      case 0x89: Trips8911(r, w); break;
      case 0x8A: Protection8A11(r, w); break;
      default: break;
    }
  }
  w.EndObject();
  reply.Command = command;
  reply.Json = w.Text();
  // Each table writes every key of an object once.
  reply.JsonCanonical = w.Canonical();
  return reply;
}

}  // namespace vantrel
