// The caps on connections of one port, on loopback with the caps set low: per port, per remote
// address and by the process's descriptors the newest connection is refused (closed at once, one
// SYS.log line per streak), and a connection that does not register within its time-out is closed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "service/core/ServiceMetrics.h"
#include "service/core/ServiceLogs.h"
#include "service/transport/TcpService.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::Eventually;

class ConnectionCapTest : public ::testing::Test {
 protected:
  ConnectionCapTest() {
    TLogOptions options;
    options.folder = dir / "log";
    logs = std::make_unique<TServiceLogs>(options);
  }

  // A service whose handlers count open connections and mark a connection registered when it
  // sends "REG".
  std::unique_ptr<TCommService> MakeService(TConnLimits limits, TClock& clock) {
    auto service = std::make_unique<TCommService>(0, clock, TPoster{}, 2, limits);
    service->RegSocketProc(
        [this](TCommService&, TConnection& c, const std::uint8_t* d, std::int32_t n) {
          if (std::string_view(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n)).find("REG") !=
              std::string_view::npos) {
            c.Registered();
            std::lock_guard lock(fLock);
            ++fRegistrations;
          }
        },
        [this](TCommService&, TConnection& c) {
          std::lock_guard lock(fLock);
          fOpen.insert(c.LinkHandle());
          ++fConnects;
        },
        [this](TCommService&, TConnection& c) {
          std::lock_guard lock(fLock);
          fOpen.erase(c.LinkHandle());
        });
    service->Start();
    return service;
  }

  // A client connection from `from` (a loopback address).
  tcp::socket Connect(std::uint16_t port, const char* from = "127.0.0.1") {
    tcp::socket socket(client);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  }

  // True when the service closed the connection (end of stream or reset); false when it is still
  // open after 10 s. (A time-out set on the socket would not do: Asio's blocking read polls again
  // after the "would block" it gives, without a limit.)
  static bool ClosedByService(tcp::socket& socket) {
    const test::TSocketRead read = test::ReadWithin(socket.native_handle(), test::kUntilClosed, std::chrono::seconds(10));
    return read.end == test::TSocketRead::TEnd::Closed || read.end == test::TSocketRead::TEnd::Reset;
  }

  std::size_t OpenCount() {
    std::lock_guard lock(fLock);
    return fOpen.size();
  }
  int Connects() {
    std::lock_guard lock(fLock);
    return fConnects;
  }

  std::size_t SysCount(const std::string& part) {
    logs->FlushAll();
    const auto texts = test::ReadLogTexts(dir / "log" / "SYS.log");
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
  }

  test::TTempDir dir;
  std::unique_ptr<TServiceLogs> logs;
  asio::io_context client;
  std::mutex fLock;
  std::set<TLinkHandle> fOpen;
  int fConnects = 0;
  int fRegistrations = 0;
};

// True when the peer has closed `socket` (a read would see the end of the stream), without waiting.
bool PeerClosedNow(tcp::socket& socket) {
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Two per address, five per port: the newest past either is closed before any event, one line per
// streak, and a cap that has room again admits again.
TEST_F(ConnectionCapTest, ThePortAndAddressCapsRefuseTheNewest) {
  TConnLimits limits;
  metrics::TPortMetrics counts;
  limits.metrics = &counts;
  limits.portMaxConnections = 5;
  limits.addressMaxConnections = 2;
  auto service = MakeService(limits, SystemClock());
  const std::uint16_t port = service->BoundPort();
  std::vector<tcp::socket> kept;
  kept.push_back(Connect(port, "127.0.0.1"));
  kept.push_back(Connect(port, "127.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 2; }));
  // A third and a fourth from the same address: refused, one line for the streak.
  for (int i = 0; i < 2; ++i) {
    auto refused = Connect(port, "127.0.0.1");
    EXPECT_TRUE(ClosedByService(refused)) << i;
  }
  EXPECT_EQ(SysCount("的连接数已达上限[2]-拒绝新连接"), 1u);
  // Other addresses are not held back by it, up to the port's cap.
  kept.push_back(Connect(port, "127.0.0.2"));
  kept.push_back(Connect(port, "127.0.0.2"));
  kept.push_back(Connect(port, "127.0.0.3"));
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 5; }));
  for (int i = 0; i < 3; ++i) {
    auto refused = Connect(port, "127.0.0.4");
    EXPECT_TRUE(ClosedByService(refused)) << i;
  }
  EXPECT_EQ(SysCount("连接数已达上限[5]-拒绝新连接 客户端[127.0.0.4:"), 1u);
  EXPECT_EQ(Connects(), 5) << "a refused connection raises no event";
  EXPECT_EQ(service->ConnectionCount(), 5u);
  // One goes: the next is admitted, and a later refusal starts a new streak with its own line.
  kept.front().close();
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 4; }));
  kept.push_back(Connect(port, "127.0.0.4"));
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 5; }));
  auto refused = Connect(port, "127.0.0.5");
  EXPECT_TRUE(ClosedByService(refused));
  EXPECT_EQ(SysCount("连接数已达上限[5]-拒绝新连接"), 2u);
  // Each refusal counted under its own cap, every one of a streak, not only the logged ones.
  EXPECT_EQ(counts.accepted.Value(), 6u);
  EXPECT_EQ(counts.refusedAddressCap.Value(), 2u);
  EXPECT_EQ(counts.refusedPortCap.Value(), 4u);
  EXPECT_EQ(counts.refusedDescriptors.Value(), 0u);
  // Every admitted one is still open.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    kept[i].non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    kept[i].read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block) << i;
  }
}

// A connection that never registers is closed at its time-out (on the injected clock), with a line;
// one that registered stays, and so does one still within its time.
TEST_F(ConnectionCapTest, AConnectionThatDoesNotRegisterIsClosedAtItsTimeOut) {
  TManualClock clock(SystemClock().Now());
  TConnLimits limits;
  metrics::TPortMetrics counts;
  limits.metrics = &counts;
  limits.registerTimeOut = std::chrono::seconds(120);
  limits.registerSweep = std::chrono::hours(1);  // the test sweeps itself
  auto service = MakeService(limits, clock);
  const std::uint16_t port = service->BoundPort();
  auto stranger = Connect(port);
  auto gateway = Connect(port);
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 2; }));
  asio::write(gateway, asio::buffer(std::string("BR-...REG")));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(fLock);
    return fRegistrations == 1;
  }));
  clock.Advance(std::chrono::seconds(60));
  auto late = Connect(port);
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 3; }));
  clock.Advance(std::chrono::seconds(59));  // the first at 119 s
  service->CheckRegistrations();
  clock.Advance(std::chrono::seconds(2));  // the first at 121 s, the late one at 61 s
  service->CheckRegistrations();
  EXPECT_TRUE(ClosedByService(stranger));
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 2; }));
  EXPECT_EQ(SysCount("未在120秒内注册-断开连接"), 1u);
  clock.Advance(std::chrono::seconds(60));
  service->CheckRegistrations();
  EXPECT_TRUE(ClosedByService(late));
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 1; }));
  clock.Advance(std::chrono::hours(24));
  service->CheckRegistrations();
  gateway.non_blocking(true);
  char byte = 0;
  boost::system::error_code ec;
  gateway.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a registered connection stays";
  EXPECT_EQ(OpenCount(), 1u);
  EXPECT_EQ(SysCount("未在120秒内注册-断开连接"), 2u);
  EXPECT_EQ(counts.registerTimeOuts.Value(), 2u);
  EXPECT_EQ(counts.accepted.Value(), 3u);
}

// The service sweeps by itself every registerSweep.
TEST_F(ConnectionCapTest, TheSweepRunsByItself) {
  TManualClock clock(SystemClock().Now());
  TConnLimits limits;
  limits.registerTimeOut = std::chrono::seconds(30);
  limits.registerSweep = std::chrono::milliseconds(20);
  auto service = MakeService(limits, clock);
  auto stranger = Connect(service->BoundPort());
  ASSERT_TRUE(Eventually([&] { return OpenCount() == 1; }));
  clock.Advance(std::chrono::seconds(31));
  EXPECT_TRUE(ClosedByService(stranger));
  EXPECT_TRUE(Eventually([&] { return OpenCount() == 0; }));
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

// At a lowered open-file limit the service keeps its reserve: connections past it are refused (one
// line), and the process can still open its log files.
TEST_F(ConnectionCapTest, AReserveOfDescriptorsStaysForTheLogs) {
  TConnLimits limits;
  limits.descriptorReserve = 20;
  auto service = MakeService(limits, SystemClock());
  const std::uint16_t port = service->BoundPort();
  struct TLowLimit {
    rlimit saved{};
    ~TLowLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } low;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &low.saved), 0);
  rlimit lowered = low.saved;
  lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 60);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  std::vector<tcp::socket> kept;
  int refusals = 0;
  for (int i = 0; i < 40 && refusals < 5; ++i) {
    // Admitted connections are seen by the handlers; a refused one is closed at once.
    const int before = Connects();
    auto socket = Connect(port);
    ASSERT_TRUE(Eventually([&] { return Connects() > before || PeerClosedNow(socket); })) << i;
    if (Connects() > before) {
      kept.push_back(std::move(socket));
    } else {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 5);
  EXPECT_GE(kept.size(), 5u);
  EXPECT_LT(kept.size(), 30u);
  EXPECT_EQ(SysCount("文件描述符将尽"), 1u) << "one line for the streak";
  // The reserve is there: a log never opened so far opens and takes its line.
  WriteLog(GLogGateway, TQLogLevel::llMessage, "the gateway log opens");
  logs->FlushAll();
  EXPECT_EQ(test::ReadLogTexts(dir / "log" / "GATAWAY.log"), std::vector<std::string>{"the gateway log opens"});
  std::ofstream other(dir / "database-file");
  EXPECT_TRUE(other.good());
}

}  // namespace
}  // namespace vantrel
