// What both ports' handlers share: once the service is closing, a receive takes no further message
// out of the connection's ring after the one in hand (the rest stays for no one).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string_view>

#include "service/core/StopSignal.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/LinkContext.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/transport/RingBuffers.h"
#include "tests/protocol/ReplyExamples.h"

namespace vantrel {
namespace {

TBytes Twice(const TBytes& message) {
  TBytes both = message;
  both.insert(both.end(), message.begin(), message.end());
  return both;
}

TEST(PortEventsTest, AClosingServiceTakesNoFurtherMessageOutOfAReceive) {
  const std::string_view text = "BR-0001;a;b;c;d;0A1B2C\r\n";
  const TBytes registration(text.begin(), text.end());
  TBytes badFrame = test::ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}});
  badFrame[badFrame.size() - 2] ^= 0xFF;  // a wrong CRC: logged and dropped, nothing more
  struct TCase {
    const char* port;
    bool gateway;
    TBytes message;  // sent twice in one receive
  };
  const TCase cases[] = {{"gateway", true, registration}, {"device", false, badFrame}};
  for (const TCase& c : cases) {
    for (const bool closing : {false, true}) {
      SCOPED_TRACE(std::string(c.port) + (closing ? " closing" : " running"));
      TManualClock clock;
      TGateways gateways{SystemClock()};
      TDevices devices(nullptr, clock);
      TWSSendQueue queue{SystemClock()};
      TMemoryRings rings(clock);
      TStopSignal closingSignal;
      if (closing) closingSignal.Raise();
      TLinkContext ctx{gateways, devices, queue, rings, clock};
      ctx.closing = &closingSignal;
      std::unique_ptr<TPortEvents> handler;
      if (c.gateway) {
        handler = std::make_unique<TSocketEvent_Gateway>(ctx);
      } else {
        handler = std::make_unique<TSocketEvent_Device>(ctx);
      }
      constexpr TLinkHandle kHandle = 41;
      const TBytes both = Twice(c.message);
      handler->Receive(kHandle, both.data(), static_cast<std::int32_t>(both.size()));
      // Running, both messages are taken out; closing, the second stays in the ring.
      EXPECT_EQ(rings.DataSize(kHandle), closing ? static_cast<std::int32_t>(c.message.size()) : 0);
    }
  }
}

}  // namespace
}  // namespace vantrel
