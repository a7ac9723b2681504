// Repeated bad frames of one meter connection: the first few logged in full (hex dump included),
// then one summary line per minute of the clock the handler is given.
#include <gtest/gtest.h>

#include <algorithm>

#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/LinkContext.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/transport/RingBuffers.h"
#include "tests/protocol/ReplyExamples.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

TEST(BadFrameLogTest, RepeatedBadFramesOfOneConnectionAreSummarised) {
  test::TTempDir dir;
  TManualClock clock;
  TLogOptions options;
  options.folder = dir / "log";
  options.clock = &clock;
  TServiceLogs logs(options);
  TGateways gateways{SystemClock()};
  TDevices devices(nullptr, clock);
  TWSSendQueue queue{SystemClock()};
  TMemoryRings rings(clock);
  // A connection of this run alone: handles are never reused, and the handler's summary outlives
  // the test (as it outlives connections in the service).
  static TLinkHandle nextHandle = 0x7A11;
  const TLinkHandle kHandle = nextHandle++;
  ASSERT_NE(rings.add(kHandle), nullptr);
  TSocketEvent_Device handler(TLinkContext{gateways, devices, queue, rings, clock});

  TBytes bad = test::ReplyFrame(0x91, 0x03, 8, {{11, {0x56, 0x34, 0x12, 0x06, 0x15, 0x06, 0x24}}});
  bad[bad.size() - 2] ^= 0xFF;  // a wrong CRC
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) handler.Receive(kHandle, bad.data(), static_cast<std::int32_t>(bad.size()));
  clock.Advance(std::chrono::seconds(61));
  handler.Receive(kHandle, bad.data(), static_cast<std::int32_t>(bad.size()));
  logs.FlushAll();

  const std::string fault = "接收数据-[设备数据][" + std::to_string(kHandle) + "]校验失败 CRC16校验错误";
  const std::string full = fault + " - " + BytesToHexStr(bad);  // the line as it always was
  for (const char* file : {"DEVICE.log", "SYS.log"}) {
    SCOPED_TRACE(file);
    const auto texts = test::ReadLogTexts(dir / "log" / file);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), full), 3);
    // 7 counted before the minute was up, and the one after it.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), fault + " … repeated 8 times"), 1) << ::testing::PrintToString(texts);
  }
}

}  // namespace
}  // namespace vantrel
