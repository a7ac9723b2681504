#include "service/protocol/Command.h"

#include <utility>

#include "service/protocol/MeterFrames.h"
#include "service/protocol/ReplyDecoder.h"

namespace vantrel {

namespace {

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

TCommandPtr Make(std::string action, std::string text, std::optional<TJson> params, TCommandOrigin origin) {
  auto command = std::make_shared<TCommand>();
  command->origin = origin;
  command->action = std::move(action);
  command->text = std::move(text);
  command->params = std::move(params);
  if (command->params) {
    const TJson& p = *command->params;
    command->meter = JsonText(p, "electricDeviceNum");
    command->code = JsonText(p, "command");
    command->roadMask = RoadMaskOfJson(p);
  } else {
    command->roadMask = std::string(kDefaultRoadMask);
  }
  command->broadcast = command->meter == kBroadcastAddr || command->code == "6618" || command->code == "6619";
  return command;
}

}  // namespace

TCommandOrigin OriginOfAction(std::string_view action) {
  return Utf16Length(action) > 19 ? TCommandOrigin::Platform : TCommandOrigin::Service;
}

TCommandPtr MakeCommand(std::string action, std::string text) {
  const TCommandOrigin origin = OriginOfAction(action);
  std::optional<TJson> params = ParseJson(text);
  return Make(std::move(action), std::move(text), std::move(params), origin);
}

TCommandPtr MakeOwnCommand(std::string action, std::string text) {
  std::optional<TJson> params = ParseJson(text);
  return Make(std::move(action), std::move(text), std::move(params), TCommandOrigin::Service);
}

TCommandPtr MakeCommand(std::string action, std::string text, TJson params) {
  const TCommandOrigin origin = OriginOfAction(action);
  return Make(std::move(action), std::move(text), std::move(params), origin);
}

}  // namespace vantrel
