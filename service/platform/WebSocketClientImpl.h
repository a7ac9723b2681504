// The inside of TWebSocket, shared by the translation units that make it up: WebSocketClient.cpp
// (the life cycle, the reconnection loop, the public operations), WebSocketConnection.cpp (one
// connection: connect, the WebSocket handshake, reads, writes, heartbeat; over a TAnyStream, so
// the WebSocket code is compiled once for ws:// and wss://) and WebSocketTls.cpp (the TLS layer of
// a wss:// connection).
// Everything here runs on the client's own thread unless a member says otherwise.
#pragma once

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/core/ServiceLogs.h"
#include "service/beast/AnyStream.h"
#include "service/platform/CommandIntake.h"
#include "service/platform/WebSocketClient.h"

namespace vantrel {

namespace wsclient {

// The largest message read: what the intake accepts. A longer one fails the read; the connection
// is closed (code 1009, "message too big") and made again by the watchdog.
constexpr std::size_t kReadLimit = TCommandIntake::kMaxMessage;
constexpr int kKeepAliveIdleSeconds = 5;
constexpr int kKeepAliveIntervalSeconds = 1;

inline void LogWS(std::string text) { WriteLog(GLogWS, TQLogLevel::llMessage, std::move(text)); }
inline void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// An exception that reached the client's thread (its loop, a coroutine, a completion): logged in
// WS.log; the thread goes on.
void LogException(std::exception_ptr e) noexcept;

// Calls a write's completion, which must not take the client's thread down with it.
inline void Complete(const std::function<void(bool)>& done, bool ok) noexcept {
  if (!done) return;
  try {
    done(ok);
  } catch (...) {
    LogException(std::current_exception());
  }
}

struct TWsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

// ws:// or wss:// URLs; nothing for anything else.
std::optional<TWsUrl> ParseWsUrl(const std::string& url);

// One connection (WebSocketConnection.cpp).
struct TSession;

// A wss:// connection while its TLS layer is set up: what a Stop must close, and the TLS context,
// which lives as long as the connection.
struct TTlsSetup {
  std::string peer;                          // "ip:port", for the log lines
  TAnyStream::TImpl* handshaking = nullptr;  // while the handshake runs
  std::shared_ptr<void> context;
};

}  // namespace wsclient

class TWebSocket::TImpl {
 public:
  TImpl(TWebSocket& owner, TOptions options, TClock& clock);
  ~TImpl();

  // Any thread: each only posts to the client's thread.
  void Activate();
  void Deactivate();
  // Queues text frames on the current connection, in order, in one step on the client's thread;
  // `done` gets each text's index and outcome (false when there is no connection). Once `cancel`
  // is set, the texts whose write has not started are not written (their outcome is false); the
  // one being written goes on until it ends or the connection is closed.
  // Any thread: runs `job` on the client's thread.
  void Post(std::function<void()> job);
  // The client's thread: writes the texts as text frames in order on the current connection and
  // calls `done` once, on the client's thread and never from within this call, with how many
  // were written from the first (0 when there is no connection). When the batch is not written
  // within the write time-out, the texts not yet started are given up and the connection is
  // closed (ending the one being written) and made again; `done` then follows within a second
  // time-out at most. Logs as TWebSocket::WS_WriteBatch.
  void WriteAsync(std::vector<std::string> texts, std::function<void(std::size_t)> done);

  std::chrono::milliseconds Timeout() const { return fOptions.timeout; }
  TClock& Clock() { return fClock; }

 private:
  using TWsUrl = wsclient::TWsUrl;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  struct TBatch;  // a batch of WriteAsync on its way
  void BatchTimedOut(const std::shared_ptr<TBatch>& batch);
  void BatchEnded(const std::shared_ptr<TBatch>& batch);

  void RunThread();
  void Spawn();  // starts Run; sets fRunning
  awaitable<void> Run();
  awaitable<void> Connect();
  // One connection, ws:// or wss:// (WebSocketConnection.cpp).
  awaitable<void> Serve(const TWsUrl& url);
  // Serve's steps: the TCP connection (through the proxy's tunnel when one is chosen), the TLS and
  // WebSocket handshakes, the connection made known (writes, the announcement, onConnected), and
  // the messages read until the connection ends (by an exception, which Serve turns into Ended).
  awaitable<void> OpenSocket(const TWsUrl& url, std::shared_ptr<wsclient::TSession> s);
  awaitable<void> Handshake(const TWsUrl& url, std::shared_ptr<wsclient::TSession> s);
  void Opened(const std::shared_ptr<wsclient::TSession>& s);
  awaitable<void> ReadMessages(std::shared_ptr<wsclient::TSession> s);
  void Ended(wsclient::TSession& s, bool connected, const boost::system::error_code& ec, int closeCode,
             const std::string& other = {});
  awaitable<void> Drain(std::shared_ptr<wsclient::TSession> s);
  awaitable<void> Heartbeat(std::shared_ptr<wsclient::TSession> s);
  // The TLS layer over a connected socket: server name, certificate check, handshake
  // (WebSocketTls.cpp). Throws what failed, with the reason a certificate was refused.
  awaitable<std::unique_ptr<TAnyStream::TImpl>> StartTls(boost::asio::ip::tcp::socket socket, const TWsUrl& url,
                                                         wsclient::TTlsSetup& setup);

  TWebSocket& fOwner;
  TOptions fOptions;
  TClock& fClock;
  boost::asio::io_context fIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> fWork;
  // The state below is used on the client's thread only.
  bool fActive = false;
  bool fReconnectNow = false;
  std::atomic<bool> fRunning{false};
  boost::asio::steady_timer fWatchdog;
  std::string fLastRoute;  // how the last connection went (direct, which proxy): logged when it changes
  std::function<void()> fClose;                                              // closes the connection
  // Queues a text frame; a set `cancel` (may be null) skips it if its write has not started.
  std::function<void(std::string, std::function<void(bool)>, std::shared_ptr<const std::atomic<bool>>)> fWrite;
  std::thread fThread;  // last: starts once everything above exists
};


}  // namespace vantrel
