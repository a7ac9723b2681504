/*
 * Turns the JSON text of one command into a frame for a meter. BuildCommandFrame parses the text,
 * takes the command code and the meter address from it and passes both to BuildByCode, which reads
 * that command's own parameters and calls the matching TElectricityMeter builder. A refused
 * parameter travels back as an empty frame, with or without a reason of its own, and
 * BuildCommandFrame turns that into a status and a reason text. The functions share no state, and
 * the time comes from the clock passed in.
 */
#include "service/protocol/CommandFrame.h"

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Utilities.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel {

namespace {

using TMeter = TElectricityMeter;

// A byte-sized parameter: refused (nothing) when the value is not 0..255, so that a road or state
// never reaches a meter as some other number.
std::optional<std::uint8_t> Byte(std::int64_t value) {
  // The range test has to come before the cast, which would turn 256 into 0 and so address a
  // different road.
  if (value < 0 || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The ability word of 231C: the text right-aligned in sixteen places, "1" at position p (from the
// left, 1..16) setting bit 16 - p.
std::uint16_t AbilityWord(const std::string& value) {
  // Sixteen zeros in front guarantee enough characters even for an empty text; of a longer text
  // only the last sixteen count. The default "11101111110" becomes "0000011101111110", which is
  // the word 0x077E.
  const std::string padded = std::string(16, '0') + value;
  const std::string_view bits = std::string_view(padded).substr(padded.size() - 16);
  std::uint16_t word = 0;
  for (int p = 1; p <= 16; ++p) {
    // Any character other than "1" leaves its bit at 0, so a malformed text is not refused here.
    if (bits[static_cast<std::size_t>(p - 1)] == '1') SetWordBit(word, 16 - p, true);
  }
  return word;
}

// The clock text of `deviceTime` when it is "yyyy-mm-dd hh:mm:ss", else of the current time.
std::string DeviceClock(const TJson& obj, const TClock& clock) {
  const std::string text = JsonText(obj, "deviceTime");
  const auto t = ParseLocalTime(text);
  // The length test turns away a text that parses but is not in the full 19-character form; such a
  // text gives the current time, not an error.
  if (t && text.size() == 19) return ClockText(*t);
  return ClockText(ToLocalTime(clock.Now()));
}

// An empty frame with an empty reason is a valid result: BuildCommandFrame then reports
// kReasonNoFrame.
struct TBuild {
  TBytes frame;
  std::string reason;  // a specific reason for no frame, else empty
};

// Picks the builder for the code. Some builders get single values read from `obj`, others the
// whole JSON text in `params`; an unknown code gives an empty TBuild.
TBuild BuildByCode(std::int64_t code, const TJson& obj, std::string_view params, std::string_view gw,
                   std::uint8_t way, const std::string& addr, const TClock& clock) {
  // A lambda, so that `road` is read only by the commands that use it and a bad one cannot make
  // the others fail.
  const auto road = [&] { return Byte(JsonInteger(obj, "road", 0)); };
  // Builds with one byte argument, when that argument is in range.
  const auto withByte = [](std::optional<std::uint8_t> b, auto&& build) -> TBytes { return b ? build(*b) : TBytes{}; };
  switch (code) {
    case 0x0311: return {TMeter::Read_Clock(gw, way, addr), {}};
    case 0x0511: return {TMeter::Read_ElectricityPrice(gw, way, addr), {}};
    case 0x0514: return {TMeter::Wirte_ElectricityPrice(gw, way, addr, params), {}};
    case 0x0811:
      // Here `road` goes to the builder as text with the default "1111", so the byte check applies
      // to `dataNum` alone.
      return {withByte(Byte(JsonInteger(obj, "dataNum", 1)),
                       [&](std::uint8_t n) { return TMeter::Read_DataCollection(gw, way, addr, JsonText(obj, "road", "1111"), n); }),
              {}};
    case 0x211C: {
      // The state is read as hexadecimal, so the default "1C" means 28. Both values must fit a
      // byte before anything is built, since this frame switches a meter remotely.
      const auto state = Byte(JsonHex(obj, "state", "1C"));
      const auto r = road();
      if (!state || !r) return {};
      return {TMeter::Write_RemoteControl(gw, way, addr, *r, *state), {}};
    }
    case 0x221C:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Write_RelieveRemoteControl(gw, way, addr, r); }), {}};
    case 0x231C: {
      const std::uint16_t ability = AbilityWord(JsonText(obj, "value", "11101111110"));
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Write_RoadAbility(gw, way, addr, r, ability); }), {}};
    }
    case 0x241C:
      return {withByte(Byte(JsonHex(obj, "state", "55")),
                       [&](std::uint8_t m) { return TMeter::Write_PaymentMode(gw, way, addr, m); }),
              {}};
    case 0x251C:
      return {withByte(Byte(JsonHex(obj, "state", "55")),
                       [&](std::uint8_t m) { return TMeter::Write_RateMode(gw, way, addr, m); }),
              {}};
    case 0x261C:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Write_ManualControl(gw, way, addr, r); }), {}};
    case 0x2C1C: {
      const auto type = Byte(JsonHex(obj, "type", "01"));
      const auto r = road();
      if (!type || !r) return {};
      return {TMeter::Write_ZeroElecQuantity(gw, way, addr, *r, *type), {}};
    }
    case 0x2D1C: {
      // The negative default makes a missing value fail the next test just as a negative one does.
      // The test is written as a negation so that NaN is refused too; 0 is accepted.
      const auto value = static_cast<float>(JsonNumber(obj, "value", -9999.99));
      if (!(value >= 0.0F)) return {{}, kReasonValue};
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Write_SetElecQuantity(gw, way, addr, r, value); }), {}};
    }
    case 0x6414:
      return {withByte(Byte(JsonInteger(obj, "type", 1)),
                       [&](std::uint8_t type) {
                         return TMeter::Write_BuyElectricity(gw, way, addr, JsonText(obj, "billNo"),
                                                             static_cast<float>(JsonNumber(obj, "value", 0)), type);
                       }),
              {}};
    case 0x6614: return {TMeter::Write_Clock(gw, way, addr, DeviceClock(obj, clock)), {}};
    case 0x6618:
    case 0x6619: {
      // The broadcast builders take the channel from the command's own `way`, not from the
      // argument of this function, and get no meter address. They send the current time;
      // `deviceTime` is not read.
      const auto broadcastWay = Byte(JsonInteger(obj, "way", 0));
      if (!broadcastWay) return {};
      const std::string now = ClockText(ToLocalTime(clock.Now()));
      return {code == 0x6618 ? TMeter::Write_ClockBroadcast(gw, *broadcastWay, now)
                             : TMeter::Write_ClockAuto(gw, *broadcastWay, now),
              {}};
    }
    case 0x8511:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Read_AllAutomaticPowerOnOffTime(gw, way, addr, r); }), {}};
    case 0x8514: {
      // Looked up before the road, so a command lacking the list reports kReasonList even when its
      // road is bad as well.
      const TJson* list = JsonMember(obj, "list");
      if (list == nullptr) return {{}, kReasonList};
      // The builder takes the list as text, so the parsed value is written out again without line
      // breaks.
      const std::string listText = RemoveLineBreaks(list->dump());
      return {withByte(road(),
                       [&](std::uint8_t r) { return TMeter::Write_AllAutomaticPowerOnOffTime(gw, way, addr, r, listText); }),
              {}};
    }
    case 0x8611:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Read_HolidaysPowerOnTime(gw, way, addr, r); }), {}};
    case 0x8614: {
      const auto start = JsonDateTime(obj, "startTime");
      const auto end = JsonDateTime(obj, "endTime");
      // Both times are dereferenced in the lambda below, so neither may be missing by then.
      if (!start || !end) return {{}, kReasonHolidayTimes};
      const bool enable = JsonBool(obj, "enable", true);
      return {withByte(road(),
                       [&](std::uint8_t r) {
                         return TMeter::Write_HolidaysPowerOnTime(gw, way, addr, r, enable, *start, *end);
                       }),
              {}};
    }
    case 0x8711:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Read_MalignantLoadPowerLimit(gw, way, addr, r); }), {}};
    case 0x8714:
      return {withByte(road(),
                       [&](std::uint8_t r) { return TMeter::Write_MalignantLoadPowerLimit(gw, way, addr, r, params); }),
              {}};
    case 0x8811:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Read_DividedTimePowerLimit(gw, way, addr, r); }), {}};
    case 0x8814:
      return {withByte(road(),
                       [&](std::uint8_t r) { return TMeter::Write_DividedTimePowerLimit(gw, way, addr, r, params); }),
              {}};
    case 0x8911:
      return {withByte(road(), [&](std::uint8_t r) { return TMeter::Read_AbnormalPullParames(gw, way, addr, r); }), {}};
    case 0x8914:
      return {withByte(road(),
                       [&](std::uint8_t r) { return TMeter::Write_AbnormalPullParames(gw, way, addr, r, params); }),
              {}};
    case 0x8A11: return {TMeter::Read_ProtectionSwitchParams(gw, way, addr), {}};
    case 0x8A14: return {TMeter::Write_ProtectionSwitchParams(gw, way, addr, params), {}};
    default: return {};
  }
}

}  // namespace

// Two digits for each part, the year without its century: 2024-03-05 07:08:09 gives
// "240305070809".
std::string ClockText(const TLocalTime& t) {
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
}

TCommandFrame BuildCommandFrame(std::string_view params, std::string_view gatewayId, std::uint8_t way,
                                const TClock& clock) {
  TCommandFrame result;
  try {
    const auto json = ParseJson(params);
    if (!json) {
      result.status = TCommandStatus::BadJson;
      result.reason = kReasonBadJson;
      return result;
    }
    // Both fields are stored before they are checked, so the caller still gets the one that was
    // present when the other is missing.
    result.command = JsonText(*json, "command");
    result.electricDeviceNum = JsonText(*json, "electricDeviceNum");
    if (result.command.empty() || result.electricDeviceNum.empty()) {
      result.status = TCommandStatus::MissingFields;
      result.reason = kReasonMissing;
      return result;
    }
    // A command that is not a hexadecimal number becomes 0, which no case handles, so it ends as
    // NoFrame like an unknown code.
    const std::int64_t code = ParseHex(result.command).value_or(0);
    TBuild built = BuildByCode(code, *json, params, gatewayId, way, result.electricDeviceNum, clock);
    // An empty frame, the sign of a refused parameter or unknown code, falls under this limit, as
    // does any result shorter than 12 bytes.
    if (built.frame.size() >= 12) {
      result.status = TCommandStatus::Built;
      result.frame = std::move(built.frame);
      return result;
    }
    result.reason = built.reason.empty() ? kReasonNoFrame : built.reason;
  } catch (const std::exception&) {
    // An exception from parsing or building ends as NoFrame with the general reason; its own text
    // is dropped, while the command and device number already read stay in the result.
    result.frame.clear();
    result.reason = kReasonNoFrame;
  }
  result.status = TCommandStatus::NoFrame;
  return result;
}

}  // namespace vantrel
