// TCommand: one command on its way to a meter, parsed once where it enters the service (the
// platform's intake, the collection) and read from then on, without parsing again, by the link
// queues, dispatch, the frame builders and the reply matching; its kind (the command table's row)
// is looked up once, as it is made. The parameter text is kept as it came, for the log lines that
// print it and the queue's list.
//
// A command is immutable once made and shared (TCommandPtr) between the queue that holds it, the
// command in flight and the threads reading it; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/protocol/JsonRead.h"

namespace vantrel {

struct TCommandKind;

enum class TCommandOrigin : std::uint8_t {
  Platform,  // sent by the platform: its answer goes back over the WebSocket
  Service,   // the service's own (clock settings, readings): its answer stays inside
};

struct TCommand {
  std::string action;           // its number: the platform's action, or the service's identifier
  std::string text;             // the parameter JSON as queued and logged
  std::optional<TJson> params;  // `text` parsed; nothing when it is not JSON
  std::string meter;            // "electricDeviceNum"; empty when absent
  std::string code;             // "command" ("0311"); empty when absent
  std::string roadMask;         // "road" when it has four characters, else "1100"
  // The row of the command table for `code` (letter case ignored), looked up once here: what the
  // intake checks and dispatch builds the frame with. Null: no command the service knows.
  const TCommandKind* kind = nullptr;
  TCommandOrigin origin = TCommandOrigin::Service;
  // Addressed to every meter of a link (the broadcast address, or a clock broadcast 6618/6619):
  // any meter's reply answers it.
  bool broadcast = false;
  // What the command holds in memory (its texts, its parsed parameters, its own block), as the
  // link queues count it against their byte bounds; set when it is made.
  std::size_t bytes = 0;
};

using TCommandPtr = std::shared_ptr<const TCommand>;

// Where a command of this number comes from, by the platform's wire rule: the platform's numbers
// are longer than 19 characters (counted as UTF-16 code units), the service's own are not.
TCommandOrigin OriginOfAction(std::string_view action);

// A command from its number and parameter text, parsing the text; its origin by its number.
TCommandPtr MakeCommand(std::string action, std::string text);
// The service's own command (the collection's), whatever its number.
TCommandPtr MakeOwnCommand(std::string action, std::string text);
// The same when the parameters are parsed already (the intake): `params` must be what `text` reads as.
TCommandPtr MakeCommand(std::string action, std::string text, TJson params);

// About the bytes a parsed value holds on the heap: every string and key beyond the short-string
// buffer, every array's and object's element storage, each block with the allocator's own bytes.
// Walks the value without recursion (its depth is the sender's choice).
std::size_t JsonHeapBytes(const TJson& value);

}  // namespace vantrel
