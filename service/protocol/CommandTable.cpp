#include "service/protocol/CommandTable.h"

#include <array>
#include <optional>

#include "service/core/DateTime.h"
#include "service/core/TextCase.h"
#include "service/core/Utilities.h"
#include "service/protocol/CommandFrame.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel {

namespace {

using TMeter = TElectricityMeter;

// A byte-sized parameter: refused (nothing) when the value is not 0..255, so that a road or state
// never reaches a meter as some other number.
std::optional<std::uint8_t> Byte(std::int64_t value) {
  if (value < 0 || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The ability word of 231C: the text right-aligned in sixteen places, "1" at position p (from the
// left, 1..16) setting bit 16 - p.
std::uint16_t AbilityWord(const std::string& value) {
  const std::string padded = std::string(16, '0') + value;
  const std::string_view bits = std::string_view(padded).substr(padded.size() - 16);
  std::uint16_t word = 0;
  for (int p = 1; p <= 16; ++p) {
    if (bits[static_cast<std::size_t>(p - 1)] == '1') SetWordBit(word, 16 - p, true);
  }
  return word;
}

// The clock text of `deviceTime` when it is "yyyy-mm-dd hh:mm:ss", else of the current time.
std::string DeviceClock(const TJson& obj, const TClock& clock) {
  const std::string text = JsonText(obj, "deviceTime");
  const auto t = ParseLocalTime(text);
  if (t && text.size() == 19) return ClockText(*t);
  return ClockText(ToLocalTime(clock.Now()));
}

// Builds with one byte argument, when that argument is in range.
template <typename TMake>
TBytes WithByte(std::optional<std::uint8_t> b, TMake&& build) {
  return b ? build(*b) : TBytes{};
}

// The command's "road" (default 0) as a byte.
std::optional<std::uint8_t> Road(const TBuildArgs& a) {
  return Byte(JsonInteger(a.obj, "road", 0));
}

// A frame whose one argument is the road, when the road is in range.
template <typename TMake>
TBuild WithRoad(const TBuildArgs& a, TMake&& build) {
  return {WithByte(Road(a), build), {}};
}

// A meter's frame with one byte argument (a road, a state).
using TByteFrame = TBytes (*)(std::string_view, std::uint8_t, std::string_view, std::uint8_t);

// A frame whose one argument is the road.
template <TByteFrame Make>
TBuild RoadFrame(const TBuildArgs& a) {
  return WithRoad(a, [&](std::uint8_t r) { return Make(a.gw, a.way, a.addr, r); });
}

// A frame of the road and the command's parameters (its parameter block).
using TRoadBlockFrame = TBytes (*)(std::string_view, std::uint8_t, std::string_view, std::uint8_t, const TJson&);
template <TRoadBlockFrame Make>
TBuild RoadBlockFrame(const TBuildArgs& a) {
  return WithRoad(a, [&](std::uint8_t r) { return Make(a.gw, a.way, a.addr, r, a.obj); });
}

// A frame whose one argument is the command's "state" byte (hexadecimal, default 55).
template <TByteFrame Make>
TBuild StateFrame(const TBuildArgs& a) {
  return {WithByte(Byte(JsonHex(a.obj, "state", "55")), [&](std::uint8_t m) { return Make(a.gw, a.way, a.addr, m); }),
          {}};
}

// The two clock broadcasts of a channel, with the current time: 6618 (Write_ClockBroadcast) and
// 6619 (Write_ClockAuto).
TBuild ClockBroadcast(const TBuildArgs& a, bool automatic) {
  const auto broadcastWay = Byte(JsonInteger(a.obj, "way", 0));
  if (!broadcastWay) return {};
  const std::string now = ClockText(ToLocalTime(a.clock.Now()));
  return {automatic ? TMeter::Write_ClockAuto(a.gw, *broadcastWay, now)
                    : TMeter::Write_ClockBroadcast(a.gw, *broadcastWay, now),
          {}};
}

// One builder per command: the frame from the command's parameters (`a.obj`), or nothing with a
// specific reason or none.
TBuild Build0311(const TBuildArgs& a) {
  return {TMeter::Read_Clock(a.gw, a.way, a.addr), {}};
}

TBuild Build0511(const TBuildArgs& a) {
  return {TMeter::Read_ElectricityPrice(a.gw, a.way, a.addr), {}};
}

TBuild Build0514(const TBuildArgs& a) {
  return {TMeter::Wirte_ElectricityPrice(a.gw, a.way, a.addr, a.obj), {}};
}

TBuild Build0811(const TBuildArgs& a) {
  return {WithByte(Byte(JsonInteger(a.obj, "dataNum", 1)),
                   [&](std::uint8_t n) {
                     return TMeter::Read_DataCollection(a.gw, a.way, a.addr, JsonText(a.obj, "road", "1111"),
                                                        n);
                   }),
          {}};
}

TBuild Build211C(const TBuildArgs& a) {
  const auto state = Byte(JsonHex(a.obj, "state", "1C"));
  const auto r = Road(a);
  if (!state || !r) return {};
  return {TMeter::Write_RemoteControl(a.gw, a.way, a.addr, *r, *state), {}};
}

TBuild Build231C(const TBuildArgs& a) {
  const std::uint16_t ability = AbilityWord(JsonText(a.obj, "value", "11101111110"));
  return WithRoad(a,
                  [&](std::uint8_t r) { return TMeter::Write_RoadAbility(a.gw, a.way, a.addr, r, ability); });
}

TBuild Build2C1C(const TBuildArgs& a) {
  const auto type = Byte(JsonHex(a.obj, "type", "01"));
  const auto r = Road(a);
  if (!type || !r) return {};
  return {TMeter::Write_ZeroElecQuantity(a.gw, a.way, a.addr, *r, *type), {}};
}

TBuild Build2D1C(const TBuildArgs& a) {
  const auto value = static_cast<float>(JsonNumber(a.obj, "value", -9999.99));
  if (!(value >= 0.0F)) return {{}, kReasonValue};
  return WithRoad(
      a, [&](std::uint8_t r) { return TMeter::Write_SetElecQuantity(a.gw, a.way, a.addr, r, value); });
}

TBuild Build6414(const TBuildArgs& a) {
  return {WithByte(Byte(JsonInteger(a.obj, "type", 1)),
                   [&](std::uint8_t type) {
                     return TMeter::Write_BuyElectricity(a.gw, a.way, a.addr, JsonText(a.obj, "billNo"),
                                                         static_cast<float>(JsonNumber(a.obj, "value", 0)),
                                                         type);
                   }),
          {}};
}

TBuild Build6614(const TBuildArgs& a) {
  return {TMeter::Write_Clock(a.gw, a.way, a.addr, DeviceClock(a.obj, a.clock)), {}};
}

TBuild Build6618(const TBuildArgs& a) {
  return ClockBroadcast(a, false);
}

TBuild Build6619(const TBuildArgs& a) {
  return ClockBroadcast(a, true);
}

TBuild Build8514(const TBuildArgs& a) {
  const TJson* list = JsonMember(a.obj, "list");
  if (list == nullptr) return {{}, kReasonList};
  return WithRoad(a, [&](std::uint8_t r) {
    return TMeter::Write_AllAutomaticPowerOnOffTime(a.gw, a.way, a.addr, r, *list);
  });
}

TBuild Build8614(const TBuildArgs& a) {
  const auto start = JsonDateTime(a.obj, "startTime");
  const auto end = JsonDateTime(a.obj, "endTime");
  if (!start || !end) return {{}, kReasonHolidayTimes};
  const bool enable = JsonBool(a.obj, "enable", true);
  return WithRoad(a, [&](std::uint8_t r) {
    return TMeter::Write_HolidaysPowerOnTime(a.gw, a.way, a.addr, r, enable, *start, *end);
  });
}

TBuild Build8A11(const TBuildArgs& a) {
  return {TMeter::Read_ProtectionSwitchParams(a.gw, a.way, a.addr), {}};
}

TBuild Build8A14(const TBuildArgs& a) {
  return {TMeter::Write_ProtectionSwitchParams(a.gw, a.way, a.addr, a.obj), {}};
}

constexpr std::array<TCommandKind, 28> kCommandKinds{{
    {0x0311, "0311", "[03H]读取电表时钟", &Build0311},
    {0x0511, "0511", "[05H]读取账户电价", &Build0511},
    {0x0514, "0514", "[05H]设置账户电价", &Build0514},
    {0x0811, "0811", "[08H]读取各路常用数据集合", &Build0811},
    {0x211C, "211C", "[21H]遥控控制", &Build211C},
    {0x221C, "221C", "[22H]解除遥控控制", &RoadFrame<&TMeter::Write_RelieveRemoteControl>},
    {0x231C, "231C", "[23H]通道功能设置", &Build231C},
    {0x241C, "241C", "[24H]设置整表付费模式", &StateFrame<&TMeter::Write_PaymentMode>},
    {0x251C, "251C", "[25H]设置整表费率切换", &StateFrame<&TMeter::Write_RateMode>},
    {0x261C, "261C", "[26H]非常规跳电人工干预上电控制", &RoadFrame<&TMeter::Write_ManualControl>},
    {0x2C1C, "2C1C", "[2CH]清零电量", &Build2C1C},
    {0x2D1C, "2D1C", "[2DH]设置电量", &Build2D1C},
    {0x6414, "6414", "[64H]购电", &Build6414},
    {0x6614, "6614", "[66H]设置电表时钟", &Build6614},
    {0x6618, "6618", "", &Build6618},
    {0x6619, "6619", "", &Build6619},
    {0x8511, "8511", "[85H]读取全部自动通断电时间", &RoadFrame<&TMeter::Read_AllAutomaticPowerOnOffTime>},
    {0x8514, "8514", "[85H]设置全部自动通断电时间", &Build8514},
    {0x8611, "8611", "[86H]读取节假日通电时间", &RoadFrame<&TMeter::Read_HolidaysPowerOnTime>},
    {0x8614, "8614", "[86H]设置节假日通电时间", &Build8614},
    {0x8711, "8711", "[87H]读取通道恶性负载功率", &RoadFrame<&TMeter::Read_MalignantLoadPowerLimit>},
    {0x8714, "8714", "[87H]设置通道恶性负载功率", &RoadBlockFrame<&TMeter::Write_MalignantLoadPowerLimit>},
    {0x8811, "8811", "[88H]读取分时限流", &RoadFrame<&TMeter::Read_DividedTimePowerLimit>},
    {0x8814, "8814", "[88H]设置分时限流", &RoadBlockFrame<&TMeter::Write_DividedTimePowerLimit>},
    {0x8911, "8911", "[89H]读取异常拉闸参数", &RoadFrame<&TMeter::Read_AbnormalPullParames>},
    {0x8914, "8914", "[89H]设置异常拉闸参数", &RoadBlockFrame<&TMeter::Write_AbnormalPullParames>},
    {0x8A11, "8A11", "[8AH]读取保护拉闸参数", &Build8A11},
    {0x8A14, "8A14", "[8AH]设置保护拉闸参数", &Build8A14},
}};

// Each row's number is its code read as hexadecimal.
constexpr bool ValuesMatchCodes() {
  for (const TCommandKind& kind : kCommandKinds) {
    std::uint32_t value = 0;
    for (const char c : kind.code) {
      value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    if (value != kind.value) return false;
  }
  return true;
}
static_assert(ValuesMatchCodes());

}  // namespace

const TCommandKind* FindCommandKind(std::string_view code) {
  for (const TCommandKind& kind : kCommandKinds) {
    if (SameTextNoCase(kind.code, code)) return &kind;
  }
  return nullptr;
}

const TCommandKind* FindCommandKind(std::int64_t value) {
  for (const TCommandKind& kind : kCommandKinds) {
    if (kind.value == value) return &kind;
  }
  return nullptr;
}

}  // namespace vantrel
