// The bound on what one connection may hold without forming a message, through the real port
// handlers on loopback: past it the connection is dropped with one line in the port's log and in
// SYS.log; junk alone, however much, never reaches it (extraction consumes it).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/Crc16.h"
#include "service/transport/RingBuffers.h"
#include "service/transport/TcpService.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test::Eventually;

// A well-formed envelope too short to carry a frame (N = 11), with its FE tail. The gateway handler
// stops a receive's extraction at such an envelope, so a stream of them piles up in the ring.
TBytes ShortEnvelope() {
  TBytes e = {0xFF, 0xFF, 0x2C, 0x1B, 0x0A, 11, 0xEE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::uint16_t crc = CalcCRC16(std::span<const std::uint8_t>(e).subspan(5, 9));
  e.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  e.push_back(static_cast<std::uint8_t>(crc >> 8));
  e.push_back(0xFE);
  return e;
}

TBytes Repeat(const TBytes& part, int times) {
  TBytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class InboundCapTest : public ::testing::Test {
 protected:
  InboundCapTest() {
    TLogOptions options;
    options.folder = dir / "log";
    logs = std::make_unique<TServiceLogs>(options);
  }

  std::unique_ptr<TCommService> MakeService(bool gateway, TConnLimits limits, TClock& clock) {
    auto service = std::make_unique<TCommService>(0, clock, TPoster{}, 2, limits);
    TLinkContext ctx{gateways, devices, queue, rings, SystemClock()};
    const auto wire = [&service](auto handlers) {
      service->RegSocketProc(
          [handlers](TCommService& s, TConnection& c, const std::uint8_t* d, std::int32_t n) {
            handlers->OnReceiveData(s, c, d, n);
          },
          [handlers](TCommService& s, TConnection& c) { handlers->OnConnect(s, c); },
          [handlers](TCommService& s, TConnection& c) { handlers->OnDisConnect(s, c); });
    };
    if (gateway) {
      wire(std::make_shared<TSocketEvent_Gateway>(std::move(ctx)));
    } else {
      wire(std::make_shared<TSocketEvent_Device>(std::move(ctx)));
    }
    service->Start();
    return service;
  }

  // Lines of `log` holding every one of `parts`.
  std::size_t Count(const char* log, std::initializer_list<std::string> parts) {
    logs->FlushAll();
    const auto texts = test::ReadLogTexts(dir / "log" / log);
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return t.find(p) != std::string::npos; });
    }));
  }

  test::TTempDir dir;
  std::unique_ptr<TServiceLogs> logs;
  TGateways gateways{SystemClock()};
  TDevices devices{nullptr, SystemClock()};
  TWSSendQueue queue{SystemClock()};
  TMemoryRings rings{SystemClock()};
  asio::io_context client;
};

TEST_F(InboundCapTest, APeerPastTheCapIsDroppedJunkAloneIsNot) {
  TConnLimits limits;
  limits.inMaxBytes = 4096;
  const std::string_view announcement = "BR-CAP0001;a;b;c;d;0A1B2C\r\n";
  const TBytes registration(announcement.begin(), announcement.end());
  // A frame whose check fails: the device handler logs each one it is handed.
  const TBytes frame = {0x68, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x68, 0x91, 0x01, 0x03, 0x01, 0x77, 0x16};
  TBytes zerosThenRegistration(1 << 20, 0x00);
  zerosThenRegistration.insert(zerosThenRegistration.end(), registration.begin(), registration.end());
  TBytes zerosThenFrame(1 << 20, 0x00);
  zerosThenFrame.insert(zerosThenFrame.end(), frame.begin(), frame.end());
  struct TCase {
    const char* name;
    bool gateway;
    TBytes stream;
    bool dropped;
    std::function<bool()> lastMessageHandled;  // for a peer that stays
    // Bytes at the end written on their own once everything before them has left the peer's socket,
    // so that they reach the service in a receive of their own: a registration text that TCP cuts in
    // two is taken as far as it has come (the gateway's extraction takes a text to the end of what
    // is there), which is not what this test is about.
    std::size_t last = 0;
  };
  const TCase cases[] = {
      {"envelopes that stop each receive's extraction", true, Repeat(ShortEnvelope(), 2000), true, {}},
      {"1 MB of zeros, then an announcement", true, zerosThenRegistration, false,
       [&] { return gateways.locateBySerialNumber("BR-CAP0001") != nullptr; }, registration.size()},
      {"1 MB of zeros, then a frame", false, zerosThenFrame, false,
       [&] { return Count("DEVICE.log", {"校验失败"}) == 1; }},
  };
  for (const auto& c : cases) {
    auto service = MakeService(c.gateway, limits, SystemClock());
    tcp::socket peer(client);
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->BoundPort()));
    ASSERT_TRUE(Eventually([&] { return service->ConnectionCount() == 1; })) << c.name;
    const std::string address = fmt::format("客户端[127.0.0.1:{}] [SocketHandle:", peer.local_endpoint().port());
    const std::string_view stream(reinterpret_cast<const char*>(c.stream.data()), c.stream.size());
    std::size_t written = test::WriteWithin(peer.native_handle(), stream.substr(0, stream.size() - c.last));
    if (c.last > 0) {
      ASSERT_TRUE(Eventually([&] {
        int unsent = 0;
        return ::ioctl(peer.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
      })) << c.name << ": the service stopped reading";
      written += test::WriteWithin(peer.native_handle(), stream.substr(stream.size() - c.last));
    }
    // A dropped peer may find the connection gone before its last bytes; one that stays is read in full.
    if (!c.dropped) {
      ASSERT_EQ(written, c.stream.size()) << c.name << ": the service stopped reading";
    }
    const char* portLog = c.gateway ? "GATAWAY.log" : "DEVICE.log";
    if (c.dropped) {
      // The service closes: the peer reads the end of the stream (or a reset), and nothing before it.
      const auto read = test::ReadWithin(peer.native_handle(), test::kUntilClosed);
      EXPECT_TRUE(read.end == test::TSocketRead::TEnd::Closed || read.end == test::TSocketRead::TEnd::Reset)
          << c.name << ": " << read.end;
      EXPECT_EQ(read.bytes.size(), 0u) << c.name;
      EXPECT_TRUE(Eventually([&] { return service->ConnectionCount() == 0; })) << c.name;
    } else {
      ASSERT_TRUE(Eventually(c.lastMessageHandled)) << c.name;
      EXPECT_EQ(service->ConnectionCount(), 1u) << c.name;
    }
    const std::size_t expected = c.dropped ? 1 : 0;
    EXPECT_EQ(Count(portLog, {address, "超过上限4KB-断开连接"}), expected) << c.name;
    EXPECT_EQ(Count("SYS.log", {address, "超过上限4KB-断开连接"}), expected) << c.name;
    service->Stop();
  }
}

// The receive buffers of all connections of a port together stay within the port's bound: peers
// each sending 60 KB at once (the ring grows to take it) are dropped once the next would pass it,
// one line per streak, and a gateway announcing itself afterwards is still taken.
TEST_F(InboundCapTest, ThePortsBuffersTogetherStayWithinTheirBound) {
  constexpr std::size_t kBound = 256 * 1024;
  rings.SetHeldMax(kBound);
  auto service = MakeService(true, TConnLimits{}, SystemClock());
  std::vector<tcp::socket> peers;
  int dropped = 0;
  for (int i = 0; i < 12; ++i) {
    // 60 KB of junk, then an announcement: once the announcement is registered, the junk went
    // through the peer's ring.
    const std::string serial = fmt::format("BR-P{:04}", i);
    TBytes bytes(60 * 1024, 0x00);
    const std::string announcement = serial + ";a;b;c;d;0A1B2C\r\n";
    bytes.insert(bytes.end(), announcement.begin(), announcement.end());
    tcp::socket& peer = peers.emplace_back(client);
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->BoundPort()));
    test::WriteWithin(peer.native_handle(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    bool closed = false;
    ASSERT_TRUE(Eventually([&] {
      char byte = 0;
      closed = ::recv(peer.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
      return closed || gateways.locateBySerialNumber(serial) != nullptr;
    })) << i;
    if (closed) ++dropped;
    EXPECT_LE(rings.HeldBytes(), kBound) << i;
  }
  EXPECT_GE(dropped, 1) << "twelve rings of 60 KB do not fit in 256 KB";
  EXPECT_LT(dropped, 12);
  const std::size_t lines = Count("SYS.log", {"端口接收缓冲合计已达上限256KB-断开连接"});
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(dropped));
  EXPECT_EQ(Count("GATAWAY.log", {"端口接收缓冲合计已达上限256KB-断开连接"}), lines);
  EXPECT_LE(rings.HeldBytes(), kBound);
  // A real gateway (a short announcement fits its ring as it is) still gets in.
  tcp::socket gateway(client);
  gateway.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->BoundPort()));
  test::WriteWithin(gateway.native_handle(), "BR-LATE0001;a;b;c;d;0A1B2C\r\n");
  EXPECT_TRUE(Eventually([&] { return gateways.locateBySerialNumber("BR-LATE0001") != nullptr; }));
  service->Stop();
  EXPECT_EQ(rings.HeldBytes(), rings.Count() * 512) << "every ring back to its first size";
}

// Through the real handlers: a gateway that announces itself and a meter that reports are
// registered and stay; a connection sending only junk, or reporting a meter nobody knows, is
// closed at the registration time-out.
TEST_F(InboundCapTest, OnlyRegisteredConnectionsOutliveTheRegistrationTimeOut) {
  TManualClock clock(SystemClock().Now());
  TConnLimits limits;
  limits.registerTimeOut = std::chrono::seconds(120);
  limits.registerSweep = std::chrono::hours(1);
  struct TCase {
    const char* name;
    bool gateway;
    TBytes bytes;
    bool stays;
  };
  const std::string_view announcement = "BR-REG0001;a;b;c;d;0A1B2C\r\n";
  const TCase cases[] = {
      {"an announcing gateway", true, TBytes(announcement.begin(), announcement.end()), true},
      {"junk on the gateway port", true, TBytes(100, 0x11), false},
      {"a report of an unknown meter", false, TBytes{0x98, 0x00, 0x00, 0x00, 0x00, 0x01}, false},
      {"junk on the device port", false, TBytes(100, 0x11), false},
  };
  for (const auto& c : cases) {
    auto service = MakeService(c.gateway, limits, clock);
    tcp::socket peer(client);
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->BoundPort()));
    ASSERT_TRUE(Eventually([&] { return service->ConnectionCount() == 1; })) << c.name;
    test::WriteWithin(peer.native_handle(), {reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()});
    if (c.stays) {
      ASSERT_TRUE(Eventually([&] { return gateways.locateBySerialNumber("BR-REG0001") != nullptr; })) << c.name;
    }
    clock.Advance(std::chrono::seconds(121));
    service->CheckRegistrations();
    if (c.stays) {
      EXPECT_EQ(service->ConnectionCount(), 1u) << c.name;
    } else {
      const auto read = test::ReadWithin(peer.native_handle(), test::kUntilClosed, std::chrono::seconds(10));
      EXPECT_TRUE(read.end == test::TSocketRead::TEnd::Closed || read.end == test::TSocketRead::TEnd::Reset)
          << c.name << ": " << read.end;
    }
    service->Stop();
  }
  EXPECT_EQ(Count("SYS.log", {"未在120秒内注册-断开连接"}), 3u);
}

}  // namespace
}  // namespace vantrel
