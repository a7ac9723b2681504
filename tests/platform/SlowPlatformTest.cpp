// The send path against a platform that does not keep up: the real WebSocket client and send worker
// writing to a peer on loopback that reads as a stalled or a slow platform does (a small receive
// buffer, a pause, then a bounded pace). Every reply arrives; none twice, except at most the one
// being written each time the client gives up on a write and cuts the link; nothing stalls for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/outbound/SendQueue.h"
#include "service/workers/SendWorker.h"
#include "service/platform/WebSocketClient.h"
#include "tests/support/TestSupport.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// A WebSocket server on 127.0.0.1 that reads slowly: a receive buffer of a few KB, a pause before
// its first connection reads anything, then `chunk` bytes at a time with `gap` between reads. It
// records the text messages it gets; a message cut short by the end of its connection is no
// message. At most 16 connections, each on a thread of its own (an old connection may still be
// read while the client makes a new one).
class TSlowPlatform {
 public:
  struct TPace {
    std::chrono::milliseconds firstPause{0};
    std::size_t chunk = 64 * 1024;
    std::chrono::milliseconds gap{0};
  };

  explicit TSlowPlatform(TPace pace) : fPace(pace) {
    fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int buffer = 4096;  // the accepted connections inherit it (the kernel doubles it)
    ::setsockopt(fListener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fListener, 8) != 0) {
      throw std::runtime_error("the slow platform cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fListener, reinterpret_cast<sockaddr*>(&addr), &len);
    fPort = ntohs(addr.sin_port);
    fAccepting = std::thread([this] { Accept(); });
  }
  ~TSlowPlatform() {
    fStop = true;
    fAccepting.join();
    for (auto& t : fConnections) t.join();
    ::close(fListener);
  }
  TSlowPlatform(const TSlowPlatform&) = delete;
  TSlowPlatform& operator=(const TSlowPlatform&) = delete;

  int Port() const { return fPort; }
  std::vector<std::string> Texts() {
    std::lock_guard lock(fLock);
    return fTexts;
  }
  int Connections() const { return fCount.load(); }
  // Connections still being read (a stalled one is read to its end once its pause is over).
  int Open() const { return fOpen.load(); }
  bool HasAll(const std::vector<std::string>& texts) { return CountOf(texts) == texts.size(); }
  // How many of `texts` arrived (once or more).
  std::size_t CountOf(const std::vector<std::string>& texts) {
    std::lock_guard lock(fLock);
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [this](const std::string& t) { return fDistinct.count(t) > 0; }));
  }

 private:
  void Accept() {
    while (!fStop) {
      pollfd p{fListener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (fConnections.size() >= 16) {
        ::close(fd);
        continue;
      }
      const bool first = fCount.fetch_add(1) == 0;
      ++fOpen;
      fConnections.emplace_back([this, fd, first] {
        Serve(fd, first);
        ::close(fd);
        --fOpen;
      });
    }
  }

  // Reads up to `n` bytes, waiting at most 20 ms at a time so a stop is seen; 0 at the end.
  ssize_t Read(int fd, char* into, std::size_t n) {
    while (!fStop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      return ::recv(fd, into, n, 0);
    }
    return 0;
  }

  static std::string AcceptKey(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64] = {};
    const int n = ::EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

  void Serve(int fd, bool first) {
    std::string in;
    char buf[64 * 1024];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 8192) {
      const ssize_t n = Read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto head = in.find("\r\n\r\n");
    if (head == std::string::npos) return;
    std::string key;
    const auto keyAt = in.find("Sec-WebSocket-Key: ");
    if (keyAt != std::string::npos) key = in.substr(keyAt + 19, in.find("\r\n", keyAt) - keyAt - 19);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    in.erase(0, head + 4);
    if (first) {
      for (auto waited = 0ms; waited < fPace.firstPause && !fStop; waited += 10ms) std::this_thread::sleep_for(10ms);
    }
    std::string message;  // the fragments of the message being read
    for (;;) {
      // Every whole frame in `in`: the client's frames are masked.
      for (;;) {
        if (in.size() < 2) break;
        const auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
        std::size_t len = b1 & 0x7F, at = 2;
        if (len == 126) {
          if (in.size() < 4) break;
          len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
          at = 4;
        } else if (len == 127) {
          if (in.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
          at = 10;
        }
        if (in.size() < at + 4 + len) break;
        const std::string mask = in.substr(at, 4);
        std::string payload = in.substr(at + 4, len);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        in.erase(0, at + 4 + len);
        const int opcode = b0 & 0x0F;
        if (opcode == 0x8) return;  // close
        if (opcode == 0x1 || opcode == 0x0) {
          message += payload;
          if ((b0 & 0x80) != 0) {
            std::lock_guard lock(fLock);
            fDistinct.insert(message);
            fTexts.push_back(std::move(message));
            message.clear();
          }
        }
      }
      const ssize_t n = Read(fd, buf, std::min(sizeof buf, fPace.chunk));
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (fPace.gap > 0ms) std::this_thread::sleep_for(fPace.gap);
    }
  }

  const TPace fPace;
  int fListener = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<int> fCount{0};
  std::atomic<int> fOpen{0};
  std::thread fAccepting;
  std::vector<std::thread> fConnections;  // touched by the accepting thread, then joined
  std::mutex fLock;
  std::vector<std::string> fTexts;
  std::set<std::string> fDistinct;
};

// The replies: `count` texts of `size` bytes, each naming its number.
std::vector<std::string> Replies(int count, std::size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string t = R"({"action":"SLOW-)" + std::to_string(i) + R"(","pad":")";
    t.resize(size - 2, 'p');
    out.push_back(t + "\"}");
  }
  return out;
}

// How the replies come: all before the link is made, or one every `gap` once it is up, into a
// queue of `holdBytes` (0: the default bound).
struct TProduce {
  std::chrono::milliseconds gap{-1};
  std::size_t holdBytes = 0;
};

class SlowPlatformTest : public ::testing::Test {
 protected:
  SlowPlatformTest() {
    TLogOptions options;
    options.folder = fDir / "log";
    fLogs = std::make_unique<TServiceLogs>(options);
  }
  std::size_t SysLinesWith(const std::string& part) {
    fLogs->FlushAll();
    const auto lines = ReadLogTexts(fDir / "log" / "SYS.log");
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }

  // Queues the replies and runs the send worker on the real client until the platform has every
  // one of them, or every one is either there or dropped at the byte bound (or the time runs out).
  // The platform's texts, in the order they arrived; fMaxHeld: the most bytes seen waiting.
  std::vector<std::string> SendAll(TSlowPlatform& platform, const std::vector<std::string>& replies,
                                   std::chrono::milliseconds writeTimeout, TProduce produce = {}) {
    TWebSocket::TOptions o;
    o.url = "ws://127.0.0.1:" + std::to_string(platform.Port()) + "/ws";
    o.platSN = "P1001";
    o.timeout = writeTimeout;
    o.watchdog = 300ms;
    // The kernel would otherwise take megabytes before a write waits for the platform.
    o.sendBuffer = 32 * 1024;
    TWebSocket ws(std::move(o), SystemClock());
    TStopSignal closing;
    metrics::TServiceMetrics counts;
    TWSSendQueue queue(SystemClock(), closing, counts);
    queue.SetHoldLimits(1000000, 1h, produce.holdBytes);
    const auto queueOne = [&](const std::string& r) {
      queue.WriteWSQueue(r);
      fMaxHeld = std::max(fMaxHeld, queue.Bytes());
    };
    const bool later = produce.gap.count() >= 0;
    if (!later) std::for_each(replies.begin(), replies.end(), queueOne);
    const std::uint64_t droppedBefore = counts.droppedByBytes.Value();
    // As the service binds it: the replies written by the client's own thread.
    TWSCommThread worker(queue, TWSLink{.connected = [&ws] { return ws.Connected(); },
                                        .post = [&ws](std::function<void()> job) { ws.Post(std::move(job)); },
                                        .writeAsync = [&ws](std::vector<std::string> t, std::function<void(std::size_t)> done) {
                                          ws.WriteAsync(std::move(t), std::move(done));
                                        }},
                         false, SystemClock());
    ws.Start();
    if (later) {
      EXPECT_TRUE(Eventually([&] { return ws.Connected(); }, 10s));
      for (const auto& r : replies) {
        queueOne(r);
        std::this_thread::sleep_for(produce.gap);
      }
    }
    const auto done = [&] {
      return platform.CountOf(replies) + (counts.droppedByBytes.Value() - droppedBefore) >=
             replies.size();
    };
    EXPECT_TRUE(Eventually(done, 60s)) << "not every reply arrived (or was dropped) within a minute; " << queue.Count()
                                       << " still queued";
    ws.Stop();
    // Every connection read to its end, the stalled one included: a text sent twice shows now.
    EXPECT_TRUE(Eventually([&] { return platform.Open() == 0; }, 30s)) << "a connection was never closed";
    return platform.Texts();
  }

  // How many of `replies` arrived more than once.
  static std::size_t Twice(const std::vector<std::string>& texts, const std::vector<std::string>& replies) {
    std::map<std::string, int> seen;
    for (const auto& t : texts) ++seen[t];
    std::size_t twice = 0;
    for (const auto& r : replies) twice += seen[r] > 1 ? 1 : 0;
    return twice;
  }

  // The texts of the lines in SYS.log saying a reply was dropped at the byte bound.
  std::set<std::string> DroppedAtTheByteBound() {
    fLogs->FlushAll();
    std::set<std::string> texts;
    const std::string mark = "[WS]发送数据 - 丢弃 - 超出保留字节[";
    for (const std::string& l : ReadLogTexts(fDir / "log" / "SYS.log")) {
      if (!l.starts_with(mark)) continue;
      const auto at = l.find("] - ");
      if (at != std::string::npos && l.size() > at + 5) texts.insert(l.substr(at + 4, l.size() - at - 5));
    }
    return texts;
  }

  TTempDir fDir;
  std::unique_ptr<TServiceLogs> fLogs;
  std::size_t fMaxHeld = 0;
};

// The platform stops reading for 3 s with the write time-out at 1 s: the client gives up on a
// batch, cuts the link and makes it again; what it had written counts as written, so only the text
// being written at each cut may arrive twice.
TEST_F(SlowPlatformTest, AStalledPlatformGetsEveryReplyNoneTwiceButTheOneBeingWrittenAtACut) {
  TSlowPlatform platform({.firstPause = 3000ms, .chunk = 64 * 1024, .gap = 0ms});
  const auto replies = Replies(600, 4096);  // 2.4 MB: more than the socket buffers hold
  const auto texts = SendAll(platform, replies, 1000ms);
  const std::size_t cuts = SysLinesWith("WS-发送信息 Err - write timed out");
  EXPECT_GE(cuts, 1u) << "the stall never outlasted a write: the test saw nothing";
  EXPECT_LE(Twice(texts, replies), cuts) << "texts already written were sent again";
  EXPECT_GE(platform.Connections(), 2);
}

// The platform reads about 160 KB a second with the write time-out at 2 s: each batch (64 KiB at
// most) is taken well within it, so the link is never cut and nothing is sent twice. Batches of
// 128 texts (2 MB here) would take 13 s each and never be written whole.
TEST_F(SlowPlatformTest, ASlowPlatformTakesEveryBatchWithinTheTimeOut) {
  TSlowPlatform platform({.firstPause = 0ms, .chunk = 4096, .gap = 25ms});
  const auto replies = Replies(40, 16 * 1024);  // 640 KB: four seconds of reading
  const auto texts = SendAll(platform, replies, 2000ms);
  EXPECT_EQ(SysLinesWith("WS-发送信息 Err - write timed out"), 0u);
  EXPECT_EQ(Twice(texts, replies), 0u);
  EXPECT_EQ(platform.Connections(), 1);
}

// The platform stops reading (3 s, longer than the write time-out) while large replies keep coming:
// what waits never passes the byte bound, the oldest giving way each with its line, and every reply
// either reaches the platform once it reads again or is logged as dropped; none is lost unsaid.
TEST_F(SlowPlatformTest, WhileThePlatformStallsTheHeldRepliesStayWithinTheByteBound) {
  TSlowPlatform platform({.firstPause = 3000ms, .chunk = 64 * 1024, .gap = 0ms});
  const auto replies = Replies(300, 16 * 1024);  // 4.8 MB over 1.5 s, while the platform reads nothing
  constexpr std::size_t kBound = 256 * 1024;
  const auto texts = SendAll(platform, replies, 2000ms, {.gap = 5ms, .holdBytes = kBound});
  EXPECT_LE(fMaxHeld, kBound);
  EXPECT_GT(fMaxHeld, kBound - 16 * 1024) << "the bound was reached";
  const std::set<std::string> dropped = DroppedAtTheByteBound();
  EXPECT_GT(dropped.size(), 100u) << "most of what came during the stall had to go";
  const std::set<std::string> arrived(texts.begin(), texts.end());
  std::size_t lost = 0;
  for (const auto& r : replies) lost += arrived.count(r) == 0 && dropped.count(r) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "replies neither sent nor logged as dropped";
}

}  // namespace
}  // namespace vantrel::test
