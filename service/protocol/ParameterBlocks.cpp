// The builders whose data is a block of meter settings (tariffs, schedules, limits, protection).
#include <string>

#include "service/protocol/FrameBuilder.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/ValueEncoding.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel {

using detail::TFrame;

namespace {

// The first element of `array` whose "name" is `name`, or null.
const TJson* FindNamed(const TJson& array, std::string_view name) {
  // The returned pointer points into `array`, so callers keep the parsed list in a local while
  // they use it. An element whose name is missing or not a string is passed over.
  for (const TJson& element : array) {
    const TJson* n = JsonMember(element, "name");
    if (n != nullptr && n->is_string() && n->get_ref<const std::string&>() == name) return &element;
  }
  return nullptr;
}

// A time text HH:MM as minute and hour bytes (each pair read as hexadecimal); any other length
// gives 00 00.
void PutTime(std::span<std::uint8_t> out, std::string_view time) {
  // This return writes nothing, so the 00 00 comes from what the frame already holds there. For
  // 08:30 the minute goes first, as 30H, then 08H.
  if (time.size() != 5) return;
  out[0] = HexPair(time[3], time[4]);
  out[1] = HexPair(time[0], time[1]);
}

// A plain byte taken from a JSON integer; false when the value is not 0..255.
bool PutPlainByte(std::uint8_t& out, const TJson& obj, std::string_view key) {
  const std::int64_t v = JsonInteger(obj, key, 0);
  // The range test must come before the cast, which would turn 256 into 0 and send it as a valid
  // setting.
  if (v < 0 || v > 255) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Lowest unit first, as Holiday8611 reads it back: 2024-03-15 08:30 becomes 30 08 15 03 24, and
// the seconds are dropped. The double remainder keeps the year in 0..99 even when it is negative.
// A failure may leave some bytes written, so the caller must discard the frame.
bool PutDateBlock(std::span<std::uint8_t> out, TDateTime when) {
  const TLocalTime t = DecodeDateTime(when);
  return ToBcdByte(t.minute, out[0]) && ToBcdByte(t.hour, out[1]) && ToBcdByte(t.day, out[2]) &&
         ToBcdByte(t.month, out[3]) && ToBcdByte(((t.year % 100) + 100) % 100, out[4]);
}

// The array "list" of a parameter object (8714, 8814); null when it has no such array.
const TJson* GroupList(const TJson& params) {
  const TJson* list = JsonMember(params, "list");
  return list != nullptr && list->is_array() ? list : nullptr;
}

}  // namespace

TBytes TElectricityMeter::Wirte_ElectricityPrice(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                 const TJson& AValue) {
  auto frame = TFrame::Begin(addr, ccWrite, 17, 0x05);
  if (!frame) return {};
  const TJson* json = &AValue;
  static constexpr const char* kRates[] = {"topRate", "peakRate", "flatRate", "valleyRate"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!PutScaled(frame->Span(11 + 4 * i, 4), JsonNumber(*json, kRates[i], 0), 4, 8)) return {};
  }
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_AllAutomaticPowerOnOffTime(std::string_view gw, std::uint8_t way,
                                                           std::string_view addr, std::uint8_t ARoad,
                                                           const TJson& AList) {
  auto frame = TFrame::Begin(addr, ccWrite, 177, 0x85);
  if (!frame) return {};
  const TJson* list = &AList;
  if (!list->is_array()) return {};
  frame->At(11) = ARoad;
  for (int day = 0; day < 7; ++day) {
    const TJson* element = FindNamed(*list, "d" + std::to_string(day));
    if (element == nullptr) continue;
    const std::size_t block = 12 + 25 * static_cast<std::size_t>(day);
    frame->At(block) = 0x80;
    for (int g = 0; g < 6; ++g) {
      const TJson* group = JsonMember(*element, "g" + std::to_string(g + 1));
      if (group == nullptr) continue;
      const std::size_t at = block + 1 + 4 * static_cast<std::size_t>(g);
      PutTime(frame->Span(at, 2), JsonText(*group, "startTime", "00:00"));
      PutTime(frame->Span(at + 2, 2), JsonText(*group, "endTime", "00:00"));
    }
  }
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_HolidaysPowerOnTime(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                    std::uint8_t ARoad, bool AEnable, TDateTime AStart,
                                                    TDateTime AEnd) {
  auto frame = TFrame::Begin(addr, ccWrite, 13, 0x86);
  if (!frame) return {};
  frame->At(11) = ARoad;
  // When disabled, the dates are not even decoded, so they cannot make the call fail.
  if (AEnable) {
    frame->At(12) = 0x01;
    if (!PutDateBlock(frame->Span(13, 5), AStart) || !PutDateBlock(frame->Span(18, 5), AEnd)) return {};
  }
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_MalignantLoadPowerLimit(std::string_view gw, std::uint8_t way,
                                                        std::string_view addr, std::uint8_t ARoad,
                                                        const TJson& AParams) {
  auto frame = TFrame::Begin(addr, ccWrite, 44, 0x87);
  const auto list = GroupList(AParams);
  if (!frame || !list) return {};
  frame->At(11) = ARoad;
  for (int g = 0; g < 6; ++g) {
    const TJson* group = FindNamed(*list, "g" + std::to_string(g + 1));
    if (group == nullptr) continue;
    const std::size_t at = 12 + 7 * static_cast<std::size_t>(g);
    frame->At(at) = 0x01;
    if (!PutIntegerDigits(frame->Span(at + 1, 2), JsonInteger(*group, "powerStart", 0), 4) ||
        !PutIntegerDigits(frame->Span(at + 3, 2), JsonInteger(*group, "powerEnd", 0), 4) ||
        !PutIntegerDigits(frame->Span(at + 5, 1), JsonInteger(*group, "PFStart", 0), 2) ||
        !PutIntegerDigits(frame->Span(at + 6, 1), JsonInteger(*group, "PFEnd", 0), 2)) {
      return {};
    }
  }
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_DividedTimePowerLimit(std::string_view gw, std::uint8_t way,
                                                      std::string_view addr, std::uint8_t ARoad,
                                                      const TJson& AParams) {
  auto frame = TFrame::Begin(addr, ccWrite, 33, 0x88);
  const auto list = GroupList(AParams);
  if (!frame || !list) return {};
  frame->At(11) = ARoad;
  frame->At(12) = 0x01;
  for (int g = 0; g < 6; ++g) {
    const TJson* group = FindNamed(*list, "g" + std::to_string(g + 1));
    if (group == nullptr) continue;
    const std::size_t at = 13 + 5 * static_cast<std::size_t>(g);
    PutTime(frame->Span(at, 2), JsonText(*group, "time", "00:00"));
    if (!PutIntegerDigits(frame->Span(at + 2, 3), JsonInteger(*group, "power", 0), 6)) return {};
  }
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_AbnormalPullParames(std::string_view gw, std::uint8_t way, std::string_view addr,
                                                    std::uint8_t ARoad, const TJson& AParams) {
  auto frame = TFrame::Begin(addr, ccWrite, 8, 0x89);
  if (!frame) return {};
  const TJson* json = &AParams;
  frame->At(11) = ARoad;
  static constexpr const char* kMembers[] = {"trippingTotalNum", "malignantLoadTripping", "delayClosingTime",
                                             "trippingCurrNum", "powerJumpValue"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (!PutPlainByte(frame->At(12 + i), *json, kMembers[i])) return {};
  }
  return frame->Finish(gw, way);
}

TBytes TElectricityMeter::Write_ProtectionSwitchParams(std::string_view gw, std::uint8_t way,
                                                       std::string_view addr, const TJson& AParams) {
  auto frame = TFrame::Begin(addr, ccWrite, 17, 0x8A);
  if (!frame) return {};
  const TJson* json = &AParams;
  static constexpr std::pair<const char*, const char*> kPairs[] = {
      {"overvoltage", "overvoltageTime"},
      {"undervoltage", "undervoltageTime"},
      {"overTemperature", "overTemperatureTime"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = 11 + 3 * i;
    if (!PutScaled(frame->Span(at, 2), JsonNumber(*json, kPairs[i].first, 0), 1, 4) ||
        !PutIntegerDigits(frame->Span(at + 2, 1), JsonInteger(*json, kPairs[i].second, 0), 2)) {
      return {};
    }
  }
  return frame->Finish(gw, way);
}

}  // namespace vantrel
