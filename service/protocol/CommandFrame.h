// Turns one queued command (its parameter JSON, as text or parsed) into the bytes to send, choosing the builder by
// the command code and reading each command's parameters with their defaults and checks, exactly as
// the dispatcher does. Used by dispatch, the meterframe tool and the tests. Pure but for reading
// the clock; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/Clock.h"
#include "service/core/Types.h"
#include "service/protocol/Command.h"

namespace vantrel {

enum class TCommandStatus {
  Built,          // `frame` holds the bytes to send
  BadJson,        // the text does not parse ("DATA解析失败"): finished without a reply
  MissingFields,  // no command or no electricDeviceNum ("[指令]或[设备号]为空"): finished without a reply
  NoFrame,        // no frame could be built (`reason`, for the log, says why): answered 401
};

struct TCommandFrame {
  TCommandStatus status = TCommandStatus::NoFrame;
  TBytes frame;
  std::string reason;  // empty when built
  std::string command;         // the command code as given
  std::string electricDeviceNum;
};

inline constexpr const char* kReasonBadJson = "DATA解析失败";
inline constexpr const char* kReasonMissing = "[指令]或[设备号]为空";
inline constexpr const char* kReasonNoFrame = "未产生有效数据,可能是[表号]错误";
inline constexpr const char* kReasonValue = "缺少参数[value]或该值小于0.00";
inline constexpr const char* kReasonList = "缺少参数[list]";
inline constexpr const char* kReasonHolidayTimes = "参数[startTime]或[endTime]不是有效的日期时间";

// Builds the frame of the command in `params` for the link of `gatewayId` (k4GDevice for a meter's
// own link) and channel `way`. Clock commands without a given time use `clock`'s current local time.
TCommandFrame BuildCommandFrame(std::string_view params, std::string_view gatewayId, std::uint8_t way,
                                const TClock& clock);
// The same for a command parsed already: its parameters are not read again.
TCommandFrame BuildCommandFrame(const TCommand& command, std::string_view gatewayId, std::uint8_t way,
                                const TClock& clock);

// The clock text yymmddhhnnss of a local time.
std::string ClockText(const struct TLocalTime& t);

}  // namespace vantrel
