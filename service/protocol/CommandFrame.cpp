#include "service/protocol/CommandFrame.h"

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Utilities.h"
#include "service/protocol/CommandTable.h"
#include "service/protocol/JsonRead.h"
#include "service/protocol/MeterFrames.h"

namespace vantrel {

// Two digits for each part, the year without its century: 2024-03-05 07:08:09 gives
// "240305070809".
std::string ClockText(const TLocalTime& t) {
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
}

namespace {

// The frame of a command whose parameters are `json` (nothing: not JSON), of command code `code`
// and kind `kind` (null: none known) for meter `meter` (its members "command" and
// "electricDeviceNum").
TCommandFrame BuildParsed(const std::optional<TJson>& json, const TCommandKind* kind, std::string code,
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
    TBuild built =
        kind != nullptr ? kind->build({*json, gatewayId, way, result.electricDeviceNum, clock}) : TBuild{};
    if (built.frame.size() >= 12) {
      result.status = TCommandStatus::Built;
      result.frame = std::move(built.frame);
      return result;
    }
    result.reason = built.reason.empty() ? kReasonNoFrame : built.reason;
  } catch (const std::exception&) {
    // Nothing to log here: parameters a builder could not read (a member of another type) make no
    // frame, which the caller logs with the command ("[TASK]转发失败") and answers.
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
  if (!json) return BuildParsed(json, nullptr, {}, {}, gatewayId, way, clock);
  std::string code = JsonText(*json, "command");
  const TCommandKind* kind = FindCommandKind(ParseHex(code).value_or(0));
  return BuildParsed(json, kind, std::move(code), JsonText(*json, "electricDeviceNum"), gatewayId, way, clock);
}

TCommandFrame BuildCommandFrame(const TCommand& command, std::string_view gatewayId, std::uint8_t way,
                                const TClock& clock) {
  return BuildParsed(command.params, command.kind, command.code, command.meter, gatewayId, way, clock);
}

}  // namespace vantrel
