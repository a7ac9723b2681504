// Decoding a meter's reply frame into the JSON the platform receives: one table per command, the
// values written as the system writes numbers (see JsonText.h). Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/protocol/JsonCanonical.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

struct TMeterReply {
  std::string Command;  // "0311", "0811", "211C", ...; empty for an error reply or a kind not known
  std::string Json;     // compact; empty when the reply yields no keys
  std::string Reason;   // "错误代码[XX]" for an error reply, else empty
  // True when Json already has the canonical form (AppendCanonicalJson would write it unchanged):
  // every reply but one whose number the canonical form writes otherwise (a rate of 0.0001 is
  // "1e-04" here, the form the logs and the stored reading keep).
  bool JsonCanonical = false;

  // The data for the reply to the platform: embedded as it is when canonical.
  TJsonData Data() const { return {Json, JsonCanonical}; }
};

// A reply that cannot be decoded: shorter than its layout, or holding an impossible date.
class TReplyError : public std::runtime_error {
 public:
  enum class TKind { TooShort, BadDate };
  TReplyError(TKind kind, std::string command, const std::string& what)
      : std::runtime_error(what), fKind(kind), fCommand(std::move(command)) {}
  TKind Kind() const { return fKind; }
  const std::string& Command() const { return fCommand; }

 private:
  TKind fKind;
  std::string fCommand;
};

inline constexpr std::string_view kDefaultRoadMask = "1100";

// Decodes a frame that passed CheckDeviceData. `roadMask` names the roads of the blocks of a
// data-set reply (4 characters '0'/'1'; any other text means "1100"). Throws TReplyError.
TMeterReply DecodeReply(std::span<const std::uint8_t> frame, std::string_view roadMask = kDefaultRoadMask);

// The road mask of a command's parameter JSON (its member "road"), or "1100".
std::string RoadMaskOf(std::string_view commandJson);
std::string RoadMaskOfJson(const TJson& command);  // the same, of a parsed command

// The meter address text of a frame (bytes 6 down to 1 as hexadecimal).
std::string FrameAddress(std::span<const std::uint8_t> frame);

}  // namespace vantrel
