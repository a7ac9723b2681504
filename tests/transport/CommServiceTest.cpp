// TCommService on real sockets over loopback (ports bound to 0).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/transport/TcpService.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the service's events delivered, per connection, in order.
class TRecorder {
 public:
  void Connected(TConnection& c) {
    std::lock_guard lock(fLock);
    fEvents[c.LinkHandle()].push_back("connect " + c.PeerAddress());
    fOrder.push_back(c.LinkHandle());
    fChanged.notify_all();
  }
  void Received(TConnection& c, const std::uint8_t* data, std::int32_t len) {
    std::lock_guard lock(fLock);
    fBytes[c.LinkHandle()].append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    fChanged.notify_all();
  }
  void Disconnected(TConnection& c) {
    std::lock_guard lock(fLock);
    fEvents[c.LinkHandle()].push_back("disconnect");
    fChanged.notify_all();
  }
  // Waits (up to 10 s) until `done` holds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(fLock);
    return fChanged.wait_for(lock, std::chrono::seconds(10), done);
  }
  std::mutex fLock;
  std::condition_variable fChanged;
  std::map<TLinkHandle, std::vector<std::string>> fEvents;
  std::map<TLinkHandle, std::string> fBytes;
  std::vector<TLinkHandle> fOrder;
};

class CommServiceTest : public ::testing::Test {
 protected:
  CommServiceTest() {
    TLogOptions options;
    options.folder = dir / "log";
    logs = std::make_unique<TServiceLogs>(options);
  }

  std::unique_ptr<TCommService> MakeService(std::uint16_t port = 0) {
    auto service = std::make_unique<TCommService>(port, TPoster{}, 3);
    service->RegSocketProc(
        [this](TCommService&, TConnection& c, const std::uint8_t* d, std::int32_t n) { recorder.Received(c, d, n); },
        [this](TCommService&, TConnection& c) { recorder.Connected(c); },
        [this](TCommService&, TConnection& c) { recorder.Disconnected(c); });
    return service;
  }

  tcp::socket Connect(std::uint16_t port) {
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  }

  std::vector<std::string> SysTexts() {
    logs->FlushAll();
    return test::ReadLogTexts(dir / "log" / "SYS.log");
  }

  test::TTempDir dir;
  std::unique_ptr<TServiceLogs> logs;
  TRecorder recorder;
  asio::io_context client;
};

TEST_F(CommServiceTest, EventsInOrderRelayAndKick) {
  auto service = MakeService();
  service->Start();
  ASSERT_TRUE(service->Active());
  const std::uint16_t port = service->BoundPort();
  ASSERT_NE(port, 0);

  constexpr int kClients = 4;
  std::vector<tcp::socket> sockets;
  std::vector<std::string> sent(kClients);
  std::mt19937 rng(1);
  for (int i = 0; i < kClients; ++i) sockets.push_back(Connect(port));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.fOrder.size() == kClients; }));
  // Random chunk sizes, interleaved over the clients.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < kClients; ++i) {
      std::string chunk(1 + rng() % 700, '\0');
      for (auto& ch : chunk) ch = static_cast<char>(rng());
      asio::write(sockets[static_cast<std::size_t>(i)], asio::buffer(chunk));
      sent[static_cast<std::size_t>(i)] += chunk;
    }
  }
  // Map each client to its link handle by the first bytes it sent.
  std::map<int, TLinkHandle> handleOf;
  ASSERT_TRUE(recorder.WaitFor([&] {
    std::size_t complete = 0;
    for (const auto& [handle, bytes] : recorder.fBytes) {
      for (int i = 0; i < kClients; ++i) {
        if (bytes == sent[static_cast<std::size_t>(i)]) {
          handleOf[i] = handle;
          ++complete;
        }
      }
    }
    return complete == kClients;
  }));

  // Sending by handle reaches that peer only.
  const TBytes hello = {0x68, 0x01, 0x16};
  ASSERT_TRUE(service->RelayMessage(handleOf[2], hello));
  TBytes got(3);
  asio::read(sockets[2], asio::buffer(got));
  EXPECT_EQ(got, hello);
  EXPECT_FALSE(service->RelayMessage(0, hello));
  EXPECT_FALSE(service->RelayMessage(handleOf[2], {}));
  EXPECT_FALSE(service->RelayMessage(999999, hello));

  // A kick closes the connection (queued bytes first); the disconnect event follows.
  ASSERT_TRUE(service->RelayMessage(handleOf[1], hello));
  ASSERT_TRUE(service->KickOff(handleOf[1]));
  TBytes last(3);
  asio::read(sockets[1], asio::buffer(last));
  EXPECT_EQ(last, hello);
  boost::system::error_code ec;
  std::uint8_t byte;
  sockets[1].read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.fEvents[handleOf[1]].size() == 2; }));
  EXPECT_EQ(recorder.fEvents[handleOf[1]].back(), "disconnect");
  EXPECT_FALSE(service->KickOff(handleOf[1]));  // gone
  EXPECT_FALSE(service->KickOff(0));

  // A peer that closes gives its disconnect event.
  sockets[3].close();
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.fEvents[handleOf[3]].size() == 2; }));

  // Stop closes everything else, and every connection saw exactly connect ... disconnect.
  service->Stop();
  EXPECT_FALSE(service->Active());
  EXPECT_EQ(service->ConnectionCount(), 0u);
  for (const auto& [handle, events] : recorder.fEvents) {
    EXPECT_EQ(events, (std::vector<std::string>{"connect 127.0.0.1", "disconnect"})) << handle;
  }
  const auto texts = SysTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "TCP端口[0]关闭成功"), texts.end());
  sockets[0].read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset);
}

TEST_F(CommServiceTest, HandlesAreUniqueAndNeverZero) {
  auto service = MakeService();
  service->Start();
  const std::uint16_t port = service->BoundPort();
  for (int i = 0; i < 20; ++i) {
    auto socket = Connect(port);
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.fOrder.size() == static_cast<std::size_t>(i + 1); }));
    socket.close();
  }
  std::set<TLinkHandle> unique(recorder.fOrder.begin(), recorder.fOrder.end());
  EXPECT_EQ(unique.size(), 20u);
  EXPECT_EQ(unique.count(0), 0u);
}

TEST_F(CommServiceTest, PortInUseIsLoggedAndTheRestRunsOn) {
  auto first = MakeService();
  first->Start();
  const std::uint16_t port = first->BoundPort();
  auto second = MakeService(port);
  second->Start();
  EXPECT_FALSE(second->Active());
  second->Stop();  // not listening: nothing happens
  const auto texts = SysTexts();
  const std::string failed = "TCP端口[" + std::to_string(port) + "]-开启失败-监听[";
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(failed); }), 1);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find("关闭成功") != std::string::npos; }), 0);
  // The first one still serves.
  auto socket = Connect(port);
  EXPECT_TRUE(recorder.WaitFor([&] { return recorder.fOrder.size() == 1; }));
}

TEST_F(CommServiceTest, DestroyWithOpenConnectionsWaitsForTheirEvents) {
  auto service = MakeService();
  service->Start();
  const std::uint16_t port = service->BoundPort();
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 10; ++i) sockets.push_back(Connect(port));
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.fOrder.size() == 10; }));
  service.reset();  // no Stop: destruction closes everything itself
  std::lock_guard lock(recorder.fLock);
  for (const auto& [handle, events] : recorder.fEvents) EXPECT_EQ(events.back(), "disconnect") << handle;
}

TEST_F(CommServiceTest, ListenOutcomeGoesThroughTheMainPoster) {
  std::vector<std::function<void()>> queued;
  TCommService service(0, [&](std::function<void()> p) { queued.push_back(std::move(p)); }, 2);
  service.Start();
  EXPECT_FALSE(service.Active());  // not until the main thread has run the outcome
  service.Stop();                  // so this does nothing
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  EXPECT_TRUE(service.Active());
  const auto texts = SysTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().starts_with("TCP端口[0]-开启成功-监听[")) << texts.back();
}

TEST_F(CommServiceTest, ListenOutcomeRunLateIsHarmless) {
  std::vector<std::function<void()>> queued;
  {
    TCommService service(0, [&](std::function<void()> p) { queued.push_back(std::move(p)); }, 2);
    service.Start();
  }  // gone before the main thread got to the outcome
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  const auto texts = SysTexts();
  EXPECT_TRUE(texts.back().starts_with("TCP端口[0]-开启成功-监听[")) << texts.back();
}

}  // namespace
}  // namespace vantrel
