// DecodeMeterReply: what happens to a meter's reply that passed its frame check, on either port.
// A reply is taken only from the link its meter is reached through: for a meter behind a gateway, a
// connection that announced that gateway's ID; for a meter with its own 4G link, the connection it
// reported on. A broadcast-address reply is taken from any registered link. Any other reply (a
// stranger's connection, another gateway's or another meter's link) is dropped with one line in the
// port's log and Business.log naming both links: nothing is stored or answered. A reply that is
// taken is decoded (with the road mask of the command in flight), a data-set reading stored in the
// device registry and t_b_device, and the command in flight on the link answered to the platform,
// finished once the answer is queued. Runs on the receive thread of the connection.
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
class TPeerBook;

enum class TReplyPort { Gateway, Device };

struct TReplyLink {
  std::shared_ptr<TCmdQueue> entry;  // the link's registry entry; null when none is bound
  TLinkHandle handle = 0;
  THSLog* log = nullptr;             // the port's log (GATAWAY.log / DEVICE.log)
  TReplyPort port = TReplyPort::Gateway;
  const TPeerBook* peers = nullptr;  // the port's peer addresses, for the line about a refused reply
};

// Throws what the decoder throws for an impossible date (the handler logs it; the command stays in
// flight). A reply shorter than its layout is refused here with a log line naming the link, the
// command and the frame, and is left to the dispatcher's time-out.
void DecodeMeterReply(std::span<const std::uint8_t> frame, const TReplyLink& link, TLinkContext& ctx,
                      const std::function<void(const std::string& json)>& notForwarded);

}  // namespace vantrel
