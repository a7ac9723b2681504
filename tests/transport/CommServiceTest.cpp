// TCommService on real sockets over loopback (ports bound to 0).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/transport/TcpService.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test::Eventually;
using TEnd = test::TSocketRead::TEnd;

std::string AsText(const TBytes& bytes) { return {bytes.begin(), bytes.end()}; }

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

  std::unique_ptr<TCommService> MakeService(std::uint16_t port = 0, TConnLimits limits = {}) {
    auto service = std::make_unique<TCommService>(port, SystemClock(), TPoster{}, 3, limits);
    service->RegSocketProc(
        [this](TCommService&, TConnection& c, const std::uint8_t* d, std::int32_t n) { recorder.Received(c, d, n); },
        [this](TCommService&, TConnection& c) { recorder.Connected(c); },
        [this](TCommService&, TConnection& c) { recorder.Disconnected(c); });
    return service;
  }

  // A peer that takes little into its socket buffer, so that what the service writes to it backs up.
  tcp::socket SlowReader(std::uint16_t port) {
    tcp::socket peer(client);
    peer.open(tcp::v4());
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return peer;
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
  // SYS.log lines holding every one of `parts`.
  std::size_t SysCount(std::initializer_list<std::string> parts) {
    const auto texts = SysTexts();
    return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return t.find(p) != std::string::npos; });
    }));
  }
  // The handle of the connection that connected last, once `count` have.
  TLinkHandle WaitForConnection(std::size_t count) {
    EXPECT_TRUE(recorder.WaitFor([&] { return recorder.fOrder.size() >= count; }));
    std::lock_guard lock(recorder.fLock);
    return recorder.fOrder.empty() ? 0 : recorder.fOrder.back();
  }
  bool WaitForDisconnect(TLinkHandle handle) {
    return recorder.WaitFor([&] { return recorder.fEvents[handle].size() == 2; });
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
  const auto got = test::ReadWithin(sockets[2].native_handle(), hello.size());
  EXPECT_EQ(got.end, TEnd::Complete);
  EXPECT_EQ(got.bytes, AsText(hello));
  EXPECT_FALSE(service->RelayMessage(0, hello));
  EXPECT_FALSE(service->RelayMessage(handleOf[2], {}));
  EXPECT_FALSE(service->RelayMessage(999999, hello));

  // A kick closes the connection (queued bytes first); the disconnect event follows.
  ASSERT_TRUE(service->RelayMessage(handleOf[1], hello));
  ASSERT_TRUE(service->KickOff(handleOf[1]));
  const auto last = test::ReadWithin(sockets[1].native_handle(), test::kUntilClosed);
  EXPECT_EQ(last.bytes, AsText(hello));
  EXPECT_EQ(last.end, TEnd::Closed);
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
  const auto rest = test::ReadWithin(sockets[0].native_handle(), test::kUntilClosed);
  EXPECT_TRUE(rest.end == TEnd::Closed || rest.end == TEnd::Reset) << rest.end;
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
  TCommService service(0, SystemClock(), [&](std::function<void()> p) { queued.push_back(std::move(p)); }, 2);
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
    TCommService service(0, SystemClock(), [&](std::function<void()> p) { queued.push_back(std::move(p)); }, 2);
    service.Start();
  }  // gone before the main thread got to the outcome
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  const auto texts = SysTexts();
  EXPECT_TRUE(texts.back().starts_with("TCP端口[0]-开启成功-监听[")) << texts.back();
}

// A peer that connects and never reads must not make the service queue for it without end: either
// the write in progress passes its deadline or the queued bytes pass their cap, and the connection
// is dropped with one SYS.log line.
TEST_F(CommServiceTest, APeerThatNeverReadsIsDropped) {
  TConnLimits deadline;
  deadline.writeTimeOut = std::chrono::milliseconds(300);
  deadline.outMaxBytes = 256 * 1024 * 1024;
  TConnLimits outCap;
  outCap.outMaxBytes = 64 * 1024;
  struct TCase {
    const char* name;
    TConnLimits limits;
    std::size_t messageSize;
    int messages;  // enough to fill the socket buffers many times over
    const char* logged;
  };
  const TCase cases[] = {
      {"a write past its deadline", deadline, 64 * 1024, 512, "发送超时300毫秒-断开连接"},
      {"queued bytes past the cap", outCap, 16 * 1024, 4096, "超过上限64KB-断开连接"},
  };
  std::size_t connections = 0;
  for (const auto& c : cases) {
    auto service = MakeService(0, c.limits);
    service->Start();
    tcp::socket peer = SlowReader(service->BoundPort());
    const TLinkHandle handle = WaitForConnection(++connections);
    const TBytes message(c.messageSize, 0x68);
    int refusedAt = -1;
    for (int i = 0; i < c.messages && refusedAt < 0; ++i) {
      if (!service->RelayMessage(handle, message)) refusedAt = i;
    }
    ASSERT_TRUE(WaitForDisconnect(handle)) << c.name;
    EXPECT_FALSE(service->RelayMessage(handle, message)) << c.name;
    EXPECT_EQ(SysCount({c.logged, "[SocketHandle:" + std::to_string(handle) + "]"}), 1u) << c.name;
    EXPECT_EQ(service->ConnectionCount(), 0u) << c.name;
  }
}

// A send goes out from the caller's thread while nothing waits before it, and is queued behind the
// write in progress otherwise: whichever way each one took, the peer reads every byte once, in the
// order handed over, also from several threads at once (each thread's own order kept) and when the
// peer reads slowly, so that the two ways alternate.
TEST_F(CommServiceTest, RelayedBytesArriveInOrderWhetherWrittenAtOnceOrQueued) {
  TConnLimits limits;
  limits.outMaxBytes = 64 * 1024 * 1024;
  auto service = MakeService(0, limits);
  service->Start();
  tcp::socket peer = SlowReader(service->BoundPort());
  const TLinkHandle handle = WaitForConnection(1);
  constexpr int kSenders = 2;
  constexpr int kMessages = 10000;
  // Message i of sender s: a header "<s:i>" and a body, short mostly, 64 KiB every 200th (7 MB in
  // all: far more than the socket buffers hold).
  const auto message = [](int s, int i) {
    std::string m = fmt::format("<{}:{}>", s, i);
    m.append(i % 200 == 199 ? 64 * 1024 : 10 + i % 23, static_cast<char>('a' + s));
    return m;
  };
  std::size_t total = 0;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kMessages; ++i) total += message(s, i).size();
  }
  test::TSocketRead read;
  {
    // The peer reads a little at a time, so that its buffers stay nearly full and room comes back
    // in small amounts while sends are still being handed over.
    std::jthread reader([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (read.bytes.size() < total && std::chrono::steady_clock::now() < until) {
        const test::TSocketRead part = test::ReadWithin(peer.native_handle(), std::min<std::size_t>(8192, total - read.bytes.size()));
        read.bytes += part.bytes;
        if (part.end != TEnd::Complete) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      read.end = read.bytes.size() == total ? TEnd::Complete : TEnd::TimedOut;
    });
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kMessages; ++i) {
          const std::string m = message(s, i);
          EXPECT_TRUE(service->RelayMessage(handle, std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())));
        }
      });
    }
  }
  ASSERT_EQ(read.end, TEnd::Complete);
  // Split the stream into its messages again: each sender's must come whole and in order.
  std::vector<int> next(kSenders, 0);
  std::size_t at = 0;
  while (at < read.bytes.size()) {
    const std::size_t close = read.bytes.find('>', at);
    ASSERT_NE(close, std::string::npos);
    int s = -1, i = -1;
    ASSERT_EQ(std::sscanf(read.bytes.c_str() + at, "<%d:%d>", &s, &i), 2) << "at byte " << at;
    ASSERT_TRUE(s >= 0 && s < kSenders);
    ASSERT_EQ(i, next[s]) << "sender " << s;
    const std::string expected = message(s, i);
    ASSERT_EQ(read.bytes.compare(at, expected.size(), expected), 0) << "message " << s << ":" << i;
    at += expected.size();
    ++next[s];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kMessages));
}

// A message past the cap of queued bytes is refused whole, even when the socket would take a part of
// it at once, and nothing handed over after it goes out: the peer sees the bytes before it, then the
// close.
TEST_F(CommServiceTest, AMessagePastTheCapIsRefusedWholeAndNothingAfterIt) {
  TConnLimits limits;
  limits.outMaxBytes = 64 * 1024;
  auto service = MakeService(0, limits);
  service->Start();
  tcp::socket peer = Connect(service->BoundPort());
  const TLinkHandle handle = WaitForConnection(1);
  const std::string before = "before";
  ASSERT_TRUE(service->RelayMessage(handle, std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size())));
  const TBytes tooLarge(limits.outMaxBytes + 1, 0x68);
  EXPECT_FALSE(service->RelayMessage(handle, tooLarge));
  const std::string after = "after";
  EXPECT_FALSE(service->RelayMessage(handle, std::span(reinterpret_cast<const std::uint8_t*>(after.data()), after.size())));
  const auto read = test::ReadWithin(peer.native_handle(), test::kUntilClosed);
  EXPECT_TRUE(read.end == TEnd::Closed || read.end == TEnd::Reset);
  EXPECT_EQ(read.bytes, before);
  ASSERT_TRUE(WaitForDisconnect(handle));
  EXPECT_EQ(SysCount({"超过上限64KB-断开连接", "[SocketHandle:" + std::to_string(handle) + "]"}), 1u);
}

// A kick waits for what was queued for the peer (the last reply to a meter that is being dropped),
// but not longer than one write time-out from the kick, also when a write starts after the kick. The
// peer's buffers are full when the kick comes: it has not read for a while.
TEST_F(CommServiceTest, AKickSendsWhatWasQueuedWithinOneWriteTimeOut) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr std::size_t kQueued = 8 * 1024 * 1024;  // far more than the socket buffers hold
  struct TCase {
    const char* name;
    milliseconds writeTimeOut;
    std::size_t messageSize;  // kQueued handed over in messages of this size (one: all of it in the write)
    bool sendAfterKick;       // another kQueued handed over after the kick
    milliseconds readAfter;   // the peer starts reading this long after the kick...
    std::size_t readAtMost;   // ... and reads this much, then nothing more
    bool dropped;             // closed by the time-out rather than once everything was sent
  };
  const TCase cases[] = {
      {"the peer reads everything after the kick, nothing waits behind the write", seconds(30), kQueued, false,
       milliseconds(0), test::kUntilClosed, false},
      {"the peer reads everything after the kick, more waits behind the write", seconds(30), 64 * 1024, false,
       milliseconds(0), test::kUntilClosed, false},
      // The writes of what the peer reads end before their own deadlines; the one that starts then
      // (the bytes handed over after the kick) must still end by the kick's deadline.
      {"the peer reads late what came before the kick, then nothing", seconds(4), 64 * 1024, true, seconds(2),
       kQueued, true},
  };
  std::size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TConnLimits limits;
    limits.writeTimeOut = c.writeTimeOut;
    limits.outMaxBytes = 4 * kQueued;
    auto service = MakeService(0, limits);
    service->Start();
    tcp::socket peer = SlowReader(service->BoundPort());
    const TLinkHandle handle = WaitForConnection(++connections);
    const TBytes message(c.messageSize, 0x68);
    for (std::size_t sent = 0; sent < kQueued; sent += message.size()) {
      ASSERT_TRUE(service->RelayMessage(handle, message));
    }
    ASSERT_TRUE(service->KickOff(handle));
    const auto kicked = std::chrono::steady_clock::now();
    if (c.sendAfterKick) {
      for (std::size_t sent = 0; sent < kQueued; sent += message.size()) service->RelayMessage(handle, message);
    }
    std::this_thread::sleep_for(c.readAfter);
    const auto read = test::ReadWithin(peer.native_handle(), c.readAtMost);
    if (!c.dropped) {
      EXPECT_EQ(read.end, TEnd::Closed);
      EXPECT_EQ(read.bytes.size(), kQueued) << "every byte queued before the kick";
    } else {
      EXPECT_EQ(read.end, TEnd::Complete) << "the bytes queued before the kick, read in time";
    }
    ASSERT_TRUE(WaitForDisconnect(handle));
    const auto closedAfter = std::chrono::steady_clock::now() - kicked;
    const std::string timedOut = fmt::format("发送超时{}毫秒-断开连接", c.writeTimeOut.count());
    EXPECT_EQ(SysCount({timedOut, "[SocketHandle:" + std::to_string(handle) + "]"}), c.dropped ? 1u : 0u);
    if (c.dropped) {
      // Without the kick's deadline, the write that started 2 s after the kick would have until 6 s.
      EXPECT_LT(closedAfter, c.writeTimeOut + seconds(1)) << "closed one write time-out after the kick";
    }
    EXPECT_EQ(service->ConnectionCount(), 0u);
  }
}

// An exception out of any of the three events is logged; the connection and the service go on.
TEST_F(CommServiceTest, AnEventThatThrowsIsLoggedAndTheServiceGoesOn) {
  std::atomic<int> receives{0};
  std::atomic<bool> disconnected{false};
  std::string received;
  std::mutex lock;
  {
    TCommService service(0, SystemClock(), TPoster{}, 2);
    service.RegSocketProc(
        [&](TCommService&, TConnection&, const std::uint8_t* d, std::int32_t n) {
          if (receives++ == 0) throw std::runtime_error("receive failed");
          std::lock_guard guard(lock);
          received.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
        },
        [](TCommService&, TConnection&) { throw std::runtime_error("connect failed"); },
        [&](TCommService&, TConnection&) {
          disconnected = true;
          throw std::runtime_error("disconnect failed");
        });
    service.Start();
    auto peer = Connect(service.BoundPort());
    asio::write(peer, asio::buffer(std::string("a")));
    ASSERT_TRUE(Eventually([&] { return receives.load() == 1; }));
    asio::write(peer, asio::buffer(std::string("b")));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard guard(lock);
      return received == "b";
    }));
  }  // destroying it closes the connection: the disconnected event throws too
  EXPECT_TRUE(disconnected.load());
  for (const char* what : {"OnConnect Err", "OnReceiveData Err", "OnDisConnect Err"}) {
    EXPECT_EQ(SysCount({what}), 1u) << what;
  }
}

// Out of file descriptors, accepting fails until some are free again: one SYS.log line for the
// streak, a pause between the attempts, and the waiting peers are taken once descriptors are back.
TEST_F(CommServiceTest, AcceptFailuresAreLoggedOncePerStreak) {
  TConnLimits limits;
  limits.acceptRetry = std::chrono::milliseconds(20);
  auto service = MakeService(0, limits);
  service->Start();
  const std::uint16_t port = service->BoundPort();
  ASSERT_FALSE(SysTexts().empty());  // SYS.log is open before descriptors run out
  constexpr int kPeers = 3;
  std::vector<tcp::socket> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back(client);
    peers.back().open(tcp::v4());
  }
  // SYS.log is read through a descriptor opened beforehand: none can be opened meanwhile.
  logs->FlushAll();
  const int sysLog = ::open((dir / "log" / "SYS.log").c_str(), O_RDONLY);
  ASSERT_GE(sysLog, 0);
  const auto sysLogSize = [&] {
    logs->FlushAll();
    struct stat st {};
    return fstat(sysLog, &st) == 0 ? st.st_size : off_t{-1};
  };
  const off_t sizeBefore = sysLogSize();
  // Gives the descriptors and the limit back however the block below ends.
  struct TShortage {
    rlimit saved{};
    std::vector<int> taken;
    ~TShortage() {
      for (const int fd : taken) ::close(fd);
      setrlimit(RLIMIT_NOFILE, &saved);
    }
  };
  bool logged = false;
  std::size_t takenMeanwhile = 0;
  {
    TShortage shortage;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &shortage.saved), 0);
    // Take every descriptor below a low limit, so that the service cannot get one.
    rlimit low = shortage.saved;
    low.rlim_cur = static_cast<rlim_t>(std::max(peers.back().native_handle(), 64) + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      shortage.taken.push_back(fd);
    }
    for (auto& peer : peers) peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    logged = Eventually([&] { return sysLogSize() > sizeBefore; });
    // More attempts fail while descriptors are still short (each 20 ms); none may add a line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
      std::lock_guard lock(recorder.fLock);
      takenMeanwhile = recorder.fOrder.size();
    }
  }
  ::close(sysLog);
  ASSERT_TRUE(logged);
  EXPECT_EQ(takenMeanwhile, 0u);
  WaitForConnection(kPeers);
  EXPECT_EQ(recorder.fOrder.size(), static_cast<std::size_t>(kPeers));
  EXPECT_EQ(SysCount({"TCP端口[0]接受连接失败 - "}), 1u);
}

// Every accepted socket probes a silent peer with TCP keep-alive, with the service's settings.
TEST_F(CommServiceTest, AcceptedSocketsProbeASilentPeer) {
  TConnLimits limits;
  limits.keepAliveIdle = std::chrono::seconds(33);
  limits.keepAliveInterval = std::chrono::seconds(7);
  limits.keepAliveProbes = 4;
  auto service = MakeService(0, limits);
  service->Start();
  auto peer = Connect(service->BoundPort());
  WaitForConnection(1);
  // The service's end of the connection, found among this process's descriptors by its peer.
  int accepted = -1;
  for (int fd = 3; fd < 4096 && accepted < 0; ++fd) {
    sockaddr_in local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == service->BoundPort() && ntohs(remote.sin_port) == peer.local_endpoint().port()) {
      accepted = fd;
    }
  }
  ASSERT_GE(accepted, 0);
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(accepted, level, name, &value, &len) == 0 ? value : -1;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 33);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 4);
}

// Stop and Start of the listeners while peers connect in a tight loop: accepts that complete
// around a close must find their listener alive (run under AddressSanitizer), and every
// connection that was taken sees its connected event and then its disconnected event.
TEST_F(CommServiceTest, StopAndStartWhilePeersConnect) {
  auto service = MakeService();
  service->Start();
  std::atomic<std::uint16_t> port{service->BoundPort()};
  std::atomic<int> attempts{0};
  // Stopped and joined however the test ends (an assertion below returns early).
  std::jthread peers([&](std::stop_token stop) {
    asio::io_context io;
    for (int i = 0; i < 50'000 && !stop.stop_requested(); ++i) {
      tcp::socket socket(io);
      socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port.load()),
                           [](boost::system::error_code) {});
      io.run_for(std::chrono::seconds(1));  // a connect that does not complete (a full backlog) is given up
      io.restart();
      ++attempts;
    }
  });
  for (int cycle = 0; cycle < 100; ++cycle) {
    service->Stop();
    service->Start();
    ASSERT_TRUE(service->Active());
    port = service->BoundPort();
    if (cycle % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let some peers in
  }
  peers.request_stop();
  peers.join();
  service->Stop();
  EXPECT_EQ(service->ConnectionCount(), 0u);
  std::lock_guard lock(recorder.fLock);
  EXPECT_GT(recorder.fOrder.size(), 0u);
  for (const auto& [handle, events] : recorder.fEvents) {
    EXPECT_EQ(events, (std::vector<std::string>{"connect 127.0.0.1", "disconnect"})) << handle;
  }
}

}  // namespace
}  // namespace vantrel
