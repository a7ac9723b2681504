#include "service/protocol/CommandFrame.h"

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Utilities.h"
#include "service/protocol/CommandTable.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel {

std::string ClockText(const TLocalTime& t) {
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
}

namespace {

// The frame of a command whose parameter text `params` reads as `json` (nothing: not JSON), of
// command code `code` for meter `meter` (its members "command" and "electricDeviceNum").
TCommandFrame BuildParsed(const std::optional<TJson>& json, std::string_view params, std::string code,
                          std::string meter, std::string_view gatewayId, std::uint8_t way, const TClock& clock) {
  TCommandFrame result;
  try {
    if (!json) {
      result.status = TCommandStatus::BadJson;
      result.reason = kReasonBadJson;
      return result;
    }
    result.command = std::move(code);
    result.electricDeviceNum = std::move(meter);
    if (result.command.empty() || result.electricDeviceNum.empty()) {
      result.status = TCommandStatus::MissingFields;
      result.reason = kReasonMissing;
      return result;
    }
    const TCommandKind* kind = FindCommandKind(ParseHex(result.command).value_or(0));
    TBuild built = kind != nullptr ? kind->build({*json, params, gatewayId, way, result.electricDeviceNum, clock})
                                   : TBuild{};
    if (built.frame.size() >= 12) {
      result.status = TCommandStatus::Built;
      result.frame = std::move(built.frame);
      return result;
    }
    result.reason = built.reason.empty() ? kReasonNoFrame : built.reason;
  } catch (const std::exception&) {
    result.frame.clear();
    result.reason = kReasonNoFrame;
  }
  result.status = TCommandStatus::NoFrame;
  return result;
}

}  // namespace

TCommandFrame BuildCommandFrame(std::string_view params, std::string_view gatewayId, std::uint8_t way,
                                const TClock& clock) {
  const std::optional<TJson> json = ParseJson(params);
  if (!json) return BuildParsed(json, params, {}, {}, gatewayId, way, clock);
  return BuildParsed(json, params, JsonText(*json, "command"), JsonText(*json, "electricDeviceNum"), gatewayId, way,
                     clock);
}

TCommandFrame BuildCommandFrame(const TCommand& command, std::string_view gatewayId, std::uint8_t way,
                                const TClock& clock) {
  return BuildParsed(command.params, command.text, command.code, command.meter, gatewayId, way, clock);
}

}  // namespace vantrel
