// DecodeMeterReply: what happens to a meter's reply that passed its frame check, on either port.
// It decodes the frame (with the road mask of the command in flight), stores a data-set reading in
// the device registry and t_b_device, and answers the command in flight on the link to the
// platform, finishing it once the answer is queued. Runs on the receive thread of the connection.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "service/core/Types.h"
#include "service/links/CmdQueue.h"

namespace vantrel {

struct TLinkContext;
class THSLog;

struct TReplyLink {
  std::shared_ptr<TCmdQueue> entry;  // the link's registry entry; null when none is bound
  TLinkHandle handle = 0;
  THSLog* log = nullptr;             // the port's log (GATAWAY.log / DEVICE.log)
};

// Throws what the decoder throws for an impossible date (the handler logs it; the command stays in
// flight). A reply shorter than its layout is refused here with a log line naming the link, the
// command and the frame, and is left to the dispatcher's time-out.
void DecodeMeterReply(std::span<const std::uint8_t> frame, const TReplyLink& link, TLinkContext& ctx,
                      const std::function<void(const std::string& json)>& notForwarded);

}  // namespace vantrel
