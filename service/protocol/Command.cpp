/*
 * Builds the immutable command objects that the link queues and dispatch share. The public makers
 * settle the origin, parse the text unless parsed parameters are handed in, and pass everything to
 * one internal function, which derives the remaining fields from the parameters. The byte estimate
 * comes last because it measures the finished strings and the parsed tree. Nothing here keeps
 * state between calls.
 */
#include "service/protocol/Command.h"

#include <utility>
#include <vector>

#include "service/protocol/CommandTable.h"
#include "service/protocol/MeterFrames.h"
#include "service/protocol/ReplyDecoder.h"

namespace vantrel {

namespace {

// Counts lead bytes without validating the UTF-8: a one-byte letter, a three-byte Chinese
// character and a four-byte emoji give 1 + 1 + 2 = 4 units.
std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// The allocator's own bytes per block (glibc's header, and rounding, on a 64-bit system).
constexpr std::size_t kBlockOverhead = 16;
// What make_shared keeps beside the command in its block: the counts of owners and their table.
constexpr std::size_t kSharedCounts = 16;

// Works from capacity, not length, since the whole buffer is allocated: a capacity of 40 counts 40
// + 1 for the terminator + 16 = 57 bytes.
std::size_t StringHeapBytes(const std::string& s) {
  // A short text lives inside the string itself.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 + kBlockOverhead : 0;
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
    command->kind = FindCommandKind(command->code);
  } else {
    // Text that is not JSON still makes a command: meter and code stay empty and kind stays null,
    // so the frame builder can report it as bad JSON.
    command->roadMask = std::string(kDefaultRoadMask);
  }
  // The code alone is enough: a 6618 that names a single meter still counts as a broadcast.
  command->broadcast = command->meter == kBroadcastAddr || command->code == "6618" || command->code == "6619";
  // Must follow every assignment above, as it reads the capacities the strings ended up with.
  command->bytes = sizeof(TCommand) + kSharedCounts + kBlockOverhead + StringHeapBytes(command->action) +
                   StringHeapBytes(command->text) + StringHeapBytes(command->meter) + StringHeapBytes(command->code) +
                   StringHeapBytes(command->roadMask) + (command->params ? JsonHeapBytes(*command->params) : 0);
  return command;
}

}  // namespace

// The root's own slot is left out, so a bare number gives 0; for a command that slot lies inside
// TCommand and is covered by its sizeof.
std::size_t JsonHeapBytes(const TJson& value) {
  std::size_t bytes = 0;
  // The values still to be counted; each one's own slot is counted with the storage that holds it.
  std::vector<const TJson*> pending{&value};
  while (!pending.empty()) {
    const TJson& v = *pending.back();
    // The reference is to the value itself, not to the entry in the list, so it outlives the pop.
    pending.pop_back();
    switch (v.type()) {
      case TJson::value_t::string: {
        bytes += sizeof(TJson::string_t) + kBlockOverhead + StringHeapBytes(v.get_ref<const TJson::string_t&>());
        break;
      }
      case TJson::value_t::array: {
        const auto& array = v.get_ref<const TJson::array_t&>();
        // Two blocks: the array object the value points to, and its element buffer.
        bytes += sizeof(array) + kBlockOverhead + array.capacity() * sizeof(TJson) + kBlockOverhead;
        for (const TJson& child : array) {
          if (child.is_structured() || child.is_string() || child.is_binary()) pending.push_back(&child);
        }
        break;
      }
      case TJson::value_t::object: {
        const auto& object = v.get_ref<const TJson::object_t&>();
        bytes += sizeof(object) + kBlockOverhead + object.capacity() * sizeof(TJson::object_t::value_type) +
                 kBlockOverhead;
        for (const auto& [key, child] : object) {
          // The key's string object is already part of the element storage; only its separate text
          // buffer is added.
          bytes += StringHeapBytes(key);
          if (child.is_structured() || child.is_string() || child.is_binary()) pending.push_back(&child);
        }
        break;
      }
      case TJson::value_t::binary: {
        const auto& binary = v.get_ref<const TJson::binary_t&>();
        bytes += sizeof(binary) + kBlockOverhead + binary.capacity() + kBlockOverhead;
        break;
      }
      default:
        break;  // numbers, true, false and null live in the value's slot
    }
  }
  return bytes;
}

TCommandOrigin OriginOfAction(std::string_view action) {
  // 19 units still means the service's own; 20 is the first platform length.
  return Utf16Length(action) > 19 ? TCommandOrigin::Platform : TCommandOrigin::Service;
}

TCommandPtr MakeCommand(std::string action, std::string text) {
  // Read before the move below empties the action.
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
