// The connection code of TWebSocket for one kind of stream: connect, TLS (for wss), the WebSocket
// handshake, the read loop, the writes and the heartbeat. Included by WebSocketPlain.cpp and
// WebSocketTls.cpp only, each of which instantiates it for its own stream. Runs on the client's
// thread.
#pragma once

#include "service/platform/WebSocketClientImpl.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

#include <fmt/format.h>

#include "service/core/Utilities.h"
#include "service/core/os/SystemInfo.h"

namespace vantrel {

namespace wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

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
  asio::steady_timer* heartbeatTimer = nullptr;  // while the heartbeat waits
  asio::steady_timer* resolveWait = nullptr;     // while the host name is resolved
};

// Ends a connection attempt that was closed (Stop) while it waited.
template <typename TSessionPtr>
void ThrowIfClosed(const TSessionPtr& s) {
  if (!s->open) throw boost::system::system_error(asio::error::operation_aborted);
}

// One resolution of the server's name. The coroutine waits on `wake`, which the outcome, a close
// of the session or the time-out ends, so a Stop never waits for a slow name server: the
// resolution left behind finishes on its own and is thrown away.
struct TResolveState {
  explicit TResolveState(asio::io_context& io) : resolver(io), wake(io), delay(io) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  asio::steady_timer delay;  // the test's pause (TOptions::resolveDelay)
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

template <typename TSessionPtr>
awaitable<tcp::resolver::results_type> ResolveOrStop(asio::io_context& io, TSessionPtr s, const TWsUrl& url,
                                                     std::chrono::milliseconds timeout,
                                                     std::chrono::milliseconds delay) {
  auto st = std::make_shared<TResolveState>(io);
  st->wake.expires_after(timeout);
  auto finish = [st](const boost::system::error_code& ec, tcp::resolver::results_type results) {
    st->done = true;
    st->ec = ec;
    st->results = std::move(results);
    st->wake.cancel();
  };
  st->resolver.async_resolve(
      url.host, url.port, [st, delay, finish](const boost::system::error_code& ec, tcp::resolver::results_type r) {
        if (delay <= std::chrono::milliseconds::zero()) {
          finish(ec, std::move(r));
          return;
        }
        st->delay.expires_after(delay);
        st->delay.async_wait([finish, ec, r](const boost::system::error_code&) { finish(ec, r); });
      });
  s->resolveWait = &st->wake;
  boost::system::error_code waited;
  co_await st->wake.async_wait(asio::redirect_error(use_awaitable, waited));
  s->resolveWait = nullptr;
  if (!st->done) {
    st->resolver.cancel();
    st->delay.cancel();
  }
  ThrowIfClosed(s);
  if (!st->done) throw boost::system::system_error(asio::error::timed_out);
  if (st->ec) throw boost::system::system_error(st->ec);
  co_return st->results;
}

}  // namespace wsclient

using namespace wsclient;  // the member definitions below read as the rest of the client

template <typename TSessionPtr>
awaitable<void> TWebSocket::TImpl::Serve(TSessionPtr s, const TWsUrl& url) {
  auto& ws = s->ws;
  auto& socket = beast::get_lowest_layer(ws);
  bool connected = false;
  fClose = [s] {
    s->open = false;
    if (s->resolveWait != nullptr) s->resolveWait->cancel();
    beast::get_lowest_layer(s->ws).close();
  };
  try {
    const auto delay = fOptions.resolveDelay ? fOptions.resolveDelay(url.host) : std::chrono::milliseconds::zero();
    const auto endpoints = co_await ResolveOrStop(fIo, s, url, fOptions.timeout, delay);
    socket.expires_after(fOptions.timeout);
    const tcp::endpoint peer = co_await socket.async_connect(endpoints, use_awaitable);
    ThrowIfClosed(s);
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
      ThrowIfClosed(s);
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
    ThrowIfClosed(s);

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
        asio::co_spawn(fIo, Drain(s), [](std::exception_ptr e) { LogException(e); });
      }
    };
    LogWS(fmt::format("WS连接-{}", s->peer));
    fWrite(fOwner.fConnectionData, [this](bool ok) {
      if (ok) fOwner.fLastSendTime = NowDateTime(fClock);
    });
    asio::co_spawn(fIo, Heartbeat(s), [](std::exception_ptr e) { LogException(e); });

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
          } catch (...) {
            LogSys("TWebSocket.WSMessage Err - unknown exception");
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
  } catch (...) {
    Ended(*s, connected, {}, 0, "unknown exception");
  }
}

template <typename TSessionT>
void TWebSocket::TImpl::Ended(TSessionT& s, bool connected, const boost::system::error_code& ec, int closeCode,
                              const std::string& other) {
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
  for (auto& [text, done] : s.pending) Complete(done, false);
  s.pending.clear();
}

template <typename TSessionPtr>
awaitable<void> TWebSocket::TImpl::Drain(TSessionPtr s) {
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
    Complete(done, !ec);
  }
  s->writing = false;
}

template <typename TSessionPtr>
awaitable<void> TWebSocket::TImpl::Heartbeat(TSessionPtr s) {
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

}  // namespace vantrel
