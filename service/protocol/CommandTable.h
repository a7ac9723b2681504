// The table of the commands the service knows, one row a command: its code, the description the
// platform's commands are logged with (empty for a command only the service sends: the clock
// broadcasts), and the builder of its frame from its parameters with their defaults and checks.
// The intake reads it for which commands the platform may send, the frame builder for how to
// build one. Constant; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/Clock.h"
#include "service/core/Types.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

// What a builder reads: the parsed parameters (parsed once, where the command came in), the link
// (`gw`: a gateway ID, or k4GDevice), the channel, the meter's address and the clock of the
// commands that set a meter's clock to now.
struct TBuildArgs {
  const TJson& obj;
  std::string_view gw;
  std::uint8_t way;
  const std::string& addr;
  const TClock& clock;
};

// A builder's outcome: the frame, or none, with a reason when the parameters say what is wrong.
struct TBuild {
  TBytes frame;
  std::string reason;
};

struct TCommandKind {
  std::uint16_t value;           // the code as a number (0x0311)
  std::string_view code;         // "0311"
  std::string_view description;  // "[03H]读取电表时钟"; empty: not a platform command
  TBuild (*build)(const TBuildArgs&);
};

// The row of a code text (letter case ignored), or null.
const TCommandKind* FindCommandKind(std::string_view code);
// The row of a code read as a hexadecimal number, or null.
const TCommandKind* FindCommandKind(std::int64_t value);

}  // namespace vantrel
