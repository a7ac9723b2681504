#include "service/platform/WebSocketClient.h"

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/Utilities.h"

namespace vantrel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::size_t kReadLimit = 16 * 1024 * 1024;  // the intake refuses anything over 1 MiB itself
constexpr int kKeepAliveIdleSeconds = 5;
constexpr int kKeepAliveIntervalSeconds = 1;

void LogWS(std::string text) { WriteLog(GLogWS, TQLogLevel::llMessage, std::move(text)); }
void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

struct TWsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

std::optional<TWsUrl> ParseWsUrl(const std::string& url) {
  TWsUrl u;
  std::string_view rest(url);
  if (rest.starts_with("wss://")) {
    u.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    u.port = authority.starts_with(":") ? std::string(authority.substr(1)) : "";
  } else {
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

// One connection: the stream, its pending writes and whether it is still open. Shared by the
// coroutines working on it, so it lives until the last of them has finished.
template <typename TStream>
struct TSession {
  template <typename... Args>
  explicit TSession(Args&&... args) : ws(std::forward<Args>(args)...) {}
  TStream ws;
  std::deque<std::pair<std::string, std::function<void(bool)>>> pending;
  bool writing = false;
  bool open = true;
  std::string peer;                                     // "ip:port"
  boost::asio::steady_timer* heartbeatTimer = nullptr;  // while the heartbeat waits
};

}  // namespace

class TWebSocket::TImpl {
 public:
  TImpl(TWebSocket& owner, TOptions options)
      : fOwner(owner),
        fOptions(std::move(options)),
        fClock(fOptions.clock != nullptr ? *fOptions.clock : SystemClock()),
        fWork(asio::make_work_guard(fIo)),
        fWatchdog(fIo),
        fThread([this] { fIo.run(); }) {}

  ~TImpl() {
    asio::post(fIo, [this] {
      fActive = false;
      fWatchdog.cancel();
      if (fClose) fClose();
    });
    fWork.reset();
    // Closing ends every coroutine; give them the write time-out at most, then stop hard.
    const auto deadline = std::chrono::steady_clock::now() + fOptions.timeout;
    while (!fIo.stopped() && fRunning.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fIo.stop();
    fThread.join();
  }

  void Activate() {
    asio::post(fIo, [this] {
      fActive = true;
      if (fRunning) {
        // Started again while the loop still winds down or waits: connect at once, not at the
        // next watchdog run.
        fReconnectNow = true;
        fWatchdog.cancel();
        return;
      }
      fRunning = true;
      asio::co_spawn(fIo, Run(), asio::detached);
    });
  }

  void Deactivate() {
    asio::post(fIo, [this] {
      fActive = false;
      fWatchdog.cancel();
      if (fClose) fClose();
    });
  }

  // Queues a text frame on the current connection; `done` gets the outcome (false when there is
  // no connection). Any thread.
  void Write(std::string text, std::function<void(bool)> done) {
    asio::post(fIo, [this, text = std::move(text), done = std::move(done)]() mutable {
      if (!fWrite) {
        done(false);
        return;
      }
      fWrite(std::move(text), std::move(done));
    });
  }

  std::chrono::milliseconds Timeout() const { return fOptions.timeout; }
  TClock& Clock() { return fClock; }

 private:
  awaitable<void> Run() {
    while (fActive) {
      co_await Connect();
      if (!fActive) break;
      if (!fReconnectNow) {
        fWatchdog.expires_after(fOptions.watchdog);
        boost::system::error_code ec;
        co_await fWatchdog.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!fActive) break;
      }
      if (std::exchange(fReconnectNow, false)) continue;
      LogWS("WS-看门狗运行");
    }
    fRunning = false;
  }

  awaitable<void> Connect() {
    const auto url = ParseWsUrl(fOptions.url);
    if (!url) {
      LogSys(fmt::format("TWebSocket.WSInitialize Err - not a ws:// or wss:// URL: {}", RedactUrl(fOptions.url)));
      co_return;
    }
    try {
      if (!url->tls) {
        auto s = std::make_shared<TSession<websocket::stream<beast::tcp_stream>>>(fIo);
        co_await Serve(s, *url);
        co_return;
      }
      ssl::context ctx(ssl::context::tls_client);
      // TLS 1.2 at least: an older protocol fails the handshake.
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      if (fOptions.tls.verify) {
        ctx.set_default_verify_paths();
        if (!fOptions.tls.caFile.empty()) ctx.load_verify_file(fOptions.tls.caFile);
        ctx.set_verify_mode(ssl::verify_peer);
      } else {
        ctx.set_verify_mode(ssl::verify_none);
      }
      auto s = std::make_shared<TSession<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(fIo, ctx);
      co_await Serve(s, *url);
    } catch (const std::exception& e) {
      LogWS(fmt::format("WSError - Err[{}]", e.what()));
    }
  }

  template <typename TSessionPtr>
  awaitable<void> Serve(TSessionPtr s, const TWsUrl& url) {
    auto& ws = s->ws;
    auto& socket = beast::get_lowest_layer(ws);
    bool connected = false;
    fClose = [s] {
      s->open = false;
      beast::get_lowest_layer(s->ws).close();
    };
    try {
      tcp::resolver resolver(fIo);
      socket.expires_after(fOptions.timeout);
      const auto endpoints = co_await resolver.async_resolve(url.host, url.port, use_awaitable);
      const tcp::endpoint peer = co_await socket.async_connect(endpoints, use_awaitable);
      s->peer = fmt::format("{}:{}", peer.address().to_string(), peer.port());
      os::SetTcpKeepAlive(socket.socket().native_handle(), kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
      if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
        auto& tls = ws.next_layer();
        // SNI (what SSL_set_tlsext_host_name expands to, without its C cast).
        if (SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(url.host.c_str())) != 1) {
          throw std::runtime_error("cannot set the TLS server name");
        }
        if (fOptions.tls.verify) {
          // The name (or address) checked by OpenSSL itself, so a mismatch is reported as such.
          X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
          boost::system::error_code notAddress;
          asio::ip::make_address(url.host, notAddress);
          if (!notAddress) {
            X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
          } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
          }
        } else {
          LogWS(fmt::format("WS连接-未校验服务器证书([TLS] Verify=0) {}", s->peer));
        }
        co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);
        const int version = SSL_version(tls.native_handle());
        if (version != TLS1_2_VERSION) {
          LogWS(fmt::format("WS连接-无法使用TLS_1.2进行连接,服务器要求使用[{}]", version));
        }
      }
      socket.expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = fOptions.timeout;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws.set_option(timeouts);
      ws.read_message_max(kReadLimit);
      co_await ws.async_handshake(url.host + ":" + url.port, url.target, use_awaitable);

      connected = true;
      fOwner.fWSConnected = true;
      fWrite = [this, s](std::string text, std::function<void(bool)> done) {
        if (!s->open) {
          done(false);
          return;
        }
        s->pending.emplace_back(std::move(text), std::move(done));
        if (!s->writing) {
          s->writing = true;
          asio::co_spawn(fIo, Drain(s), asio::detached);
        }
      };
      LogWS(fmt::format("WS连接-{}", s->peer));
      fWrite(fOwner.fConnectionData, [this](bool ok) {
        if (ok) fOwner.fLastSendTime = NowDateTime(fClock);
      });
      asio::co_spawn(fIo, Heartbeat(s), asio::detached);

      beast::flat_buffer buffer;
      for (;;) {
        co_await ws.async_read(buffer, use_awaitable);
        if (ws.got_text()) {
          const std::string text = beast::buffers_to_string(buffer.data());
          if (!fOwner.fByHand && fOptions.onMessage) {
            try {
              fOptions.onMessage(text);
            } catch (const std::exception& e) {
              LogSys(fmt::format("TWebSocket.WSMessage Err - {}", e.what()));
            }
          }
        }
        buffer.consume(buffer.size());
      }
    } catch (const boost::system::system_error& e) {
      std::string detail;
      if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
        // Say why the server's certificate was refused (unknown authority, another host, ...).
        const long verify = SSL_get_verify_result(ws.next_layer().native_handle());
        if (!connected && verify != X509_V_OK) {
          detail = fmt::format("{} ({})", e.code().message(), X509_verify_cert_error_string(verify));
        }
      }
      Ended(*s, connected, e.code(), ws.reason().code, detail);
    } catch (const std::exception& e) {
      Ended(*s, connected, {}, 0, e.what());
    }
  }

  template <typename TSessionT>
  void Ended(TSessionT& s, bool connected, const boost::system::error_code& ec, int closeCode,
             const std::string& other = {}) {
    s.open = false;
    if (s.heartbeatTimer != nullptr) s.heartbeatTimer->cancel();
    fWrite = nullptr;
    fClose = nullptr;
    boost::system::error_code ignored;
    beast::get_lowest_layer(s.ws).socket().close(ignored);
    const std::string message = other.empty() ? ec.message() : other;
    if (connected && ec == websocket::error::closed) {
      // The server closed the connection cleanly: the next attempt builds a fresh client.
      LogWS(fmt::format("WSError - Err {} [Connection Closed Gracefully]", s.peer));
    } else if (fActive || !connected) {
      LogWS(s.peer.empty() ? fmt::format("WSError - Err[{}]", message)
                           : fmt::format("WSError - Err {} [{}]", s.peer, message));
    }
    if (connected) {
      LogWS(fmt::format("WS断开连接-{} code[{}]", s.peer, closeCode));
      fOwner.fWSConnected = false;
    }
    for (auto& [text, done] : s.pending) {
      if (done) done(false);
    }
    s.pending.clear();
  }

  template <typename TSessionPtr>
  awaitable<void> Drain(TSessionPtr s) {
    while (!s->pending.empty()) {
      auto [text, done] = std::move(s->pending.front());
      s->pending.pop_front();
      boost::system::error_code ec;
      if (s->open) {
        s->ws.text(true);
        co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
      } else {
        ec = asio::error::not_connected;
      }
      if (done) done(!ec);
    }
    s->writing = false;
  }

  template <typename TSessionPtr>
  awaitable<void> Heartbeat(TSessionPtr s) {
    asio::steady_timer timer(fIo);
    s->heartbeatTimer = &timer;
    while (s->open) {
      timer.expires_after(fOptions.heartbeat);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!s->open || !fWrite) break;
      LogWS("WS-自动心跳运行");
      fWrite(fOwner.fHeartBeatData, [this](bool ok) {
        if (ok) fOwner.fLastSendTime = NowDateTime(fClock);
      });
    }
    s->heartbeatTimer = nullptr;
  }

  TWebSocket& fOwner;
  TOptions fOptions;
  TClock& fClock;
  asio::io_context fIo;
  asio::executor_work_guard<asio::io_context::executor_type> fWork;
  // The state below is used on the client's thread only.
  bool fActive = false;
  bool fReconnectNow = false;
  std::atomic<bool> fRunning{false};
  asio::steady_timer fWatchdog;
  std::function<void()> fClose;                                              // closes the connection
  std::function<void(std::string, std::function<void(bool)>)> fWrite;       // queues a text frame
  std::thread fThread;  // last: starts once everything above exists
};

TWebSocket::TWebSocket(TOptions options)
    : fUrl(options.url),
      fPlat_SN(options.platSN),
      fConnectionData(fmt::format(R"({{"action":"10002","preposeCode":"{}"}})", options.platSN)),
      fHeartBeatData(fmt::format(R"({{"action":"10003","preposeCode":"{}"}})", options.platSN)) {
  try {
    fImpl = std::make_unique<TImpl>(*this, std::move(options));
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.WSInitialize Err - {}", e.what()));
  }
}

TWebSocket::~TWebSocket() {
  try {
    fImpl.reset();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.WSUnInitialize Err - {}", e.what()));
  }
}

void TWebSocket::Start() {
  try {
    std::lock_guard lock(fLockObject);
    fByHand = false;
    if (fImpl) fImpl->Activate();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.Start Err - {}", e.what()));
  }
}

void TWebSocket::Stop() {
  try {
    std::lock_guard lock(fLockObject);
    fByHand = true;
    if (fImpl) fImpl->Deactivate();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TWebSocket.Stop Err - {}", e.what()));
  }
}

bool TWebSocket::WS_WriteData(const std::string& AMsg) {
  try {
    std::lock_guard lock(fLockObject);
    if (AMsg.empty()) return false;
    if (!fImpl) {
      LogWS(fmt::format("WS_WriteData 发送 Fail - fSgcWebSocketClient不存在 msg:{}", AMsg));
      return false;
    }
    if (!fWSConnected) {
      LogWS(fmt::format("WS_WriteData 发送 Fail - fWSConnected 为False msg:{}", AMsg));
      return false;
    }
    auto outcome = std::make_shared<std::promise<bool>>();
    auto future = outcome->get_future();
    fImpl->Write(AMsg, [outcome](bool ok) { outcome->set_value(ok); });
    if (future.wait_for(fImpl->Timeout()) != std::future_status::ready) {
      LogSys("WS-发送信息 Err - write timed out");
      fImpl->Deactivate();
      fImpl->Activate();  // a stuck connection is dropped and made again
      return false;
    }
    if (!future.get()) {
      LogSys("WS-发送信息 Err - the connection closed before the text was written");
      return false;
    }
    fLastSendTime = NowDateTime(fImpl->Clock());
    return true;
  } catch (const std::exception& e) {
    LogSys(fmt::format("WS-发送信息 Err - {}", e.what()));
    return false;
  }
}

}  // namespace vantrel
