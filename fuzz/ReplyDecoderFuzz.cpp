// Meter replies with a valid frame (so they pass the frame check) and arbitrary contents: the first
// input byte picks the control code, the second the DI, four more the road mask, the rest is data.
// Checks: no crash and no read past the frame (ASan); a decoded reply is JSON whose first member is
// its command, which the reply to the platform writes exactly as the tree would; a reply that says
// it is canonical is exactly what the canonical writer makes of it (the platform's reply embeds it
// as it is), and one that does not is not; only an error reply has a reason.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "service/protocol/FrameBuilder.h"
#include "service/protocol/JsonCanonical.h"
#include "service/protocol/ReplyDecoder.h"
#include "service/protocol/MeterFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  static constexpr std::uint8_t kControls[] = {0x91, 0x94, 0x9C, 0xCC, 0x11, 0x00};
  const std::uint8_t c = kControls[data[0] % sizeof kControls];
  const std::uint8_t di = data[1];
  std::string mask(reinterpret_cast<const char*>(data + 2), 4);
  for (char& ch : mask) ch = (ch & 1) ? '1' : '0';
  if (data[2] & 0x80) mask.pop_back();  // sometimes not a mask at all
  const std::span<const std::uint8_t> body(data + 6, std::min<std::size_t>(size - 6, 239));

  auto frame = vantrel::detail::TFrame::Begin("123456789012", c, static_cast<std::uint8_t>(body.size() + 1), di);
  for (std::size_t i = 0; i < body.size(); ++i) frame->At(11 + i) = body[i];
  const vantrel::TBytes bytes = frame->Finish(vantrel::k4GDevice, 0);
  std::string reason;
  if (!vantrel::CheckDeviceData(bytes, reason)) std::abort();

  try {
    const vantrel::TMeterReply reply = vantrel::DecodeReply(bytes, mask);
    if (!reply.Reason.empty() && c != 0xCC) std::abort();
    if (reply.Json.empty() != reply.Command.empty()) std::abort();
    if (!reply.Json.empty()) {
      const auto json = nlohmann::ordered_json::parse(reply.Json);  // throws (and aborts) if not JSON
      if (!json.is_object() || json.begin().key() != "command" || json["command"] != reply.Command) std::abort();
      std::string direct;
      if (!vantrel::AppendCanonicalJson(reply.Json, direct)) std::abort();
      if (direct != json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) std::abort();
      if (reply.JsonCanonical != (direct == reply.Json)) std::abort();
    }
  } catch (const vantrel::TReplyError&) {
    // An impossible date or a reply shorter than its layout: refused, as designed.
  }
  return 0;
}
