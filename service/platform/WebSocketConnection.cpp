// One connection of TWebSocket: the route (direct or through a proxy's tunnel), name resolution,
// connect, the tunnel, the TLS layer for wss:// (WebSocketTls.cpp),
// the WebSocket handshake, the read loop, the writes and the heartbeat. The WebSocket runs over a
// TAnyStream, so its code is compiled once for both kinds of connection. Runs on the client's
// thread.
#include "service/platform/WebSocketClientImpl.h"

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>

#include <fmt/format.h>

#include "service/core/Guard.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/Utilities.h"
#include "service/core/os/SystemInfo.h"
#include "service/platform/ProxyTunnel.h"
#include "service/platform/SystemProxy.h"

namespace vantrel {

namespace wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// One connection: the TCP stream while it connects, then the WebSocket over a TAnyStream; its
// pending writes and whether it is still open. Shared by the coroutines working on it, so it lives
// until the last of them has finished.
struct TSession {
  explicit TSession(asio::io_context& io) : tcp(io) {}
  beast::tcp_stream tcp;                                 // until the connection is made
  TTlsSetup tls;                                         // wss:// only
  std::unique_ptr<websocket::stream<TAnyStream>> ws;     // once connected (and TLS set up)
  struct TPending {
    std::string text;
    std::function<void(bool)> done;
    std::shared_ptr<const std::atomic<bool>> cancel;  // set: not to be written any more (may be null)
  };
  std::deque<TPending> pending;
  bool writing = false;
  bool open = true;
  std::string peer;                              // "ip:port"
  asio::steady_timer* heartbeatTimer = nullptr;  // while the heartbeat waits
  asio::steady_timer* resolveWait = nullptr;     // while the host name is resolved

  // Closes the socket under whatever stage the connection has reached.
  void CloseSocket() {
    boost::system::error_code ignored;
    if (ws) {
      ws->next_layer().Impl().Close();
    } else if (tls.handshaking != nullptr) {
      tls.handshaking->Close();
    } else {
      tcp.socket().close(ignored);
    }
  }
};

// Ends a connection attempt that was closed (Stop) while it waited.
void ThrowIfClosed(const std::shared_ptr<TSession>& s) {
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

awaitable<tcp::resolver::results_type> ResolveOrStop(asio::io_context& io, std::shared_ptr<TSession> s,
                                                     const std::string& host, const std::string& port,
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
      host, port, [st, delay, finish](const boost::system::error_code& ec, tcp::resolver::results_type r) {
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

awaitable<void> TWebSocket::TImpl::Serve(const TWsUrl& url) {
  auto s = std::make_shared<TSession>(fIo);
  bool connected = false;
  fClose = [s] {
    s->open = false;
    if (s->resolveWait != nullptr) s->resolveWait->cancel();
    s->CloseSocket();
  };
  try {
    co_await OpenSocket(url, s);
    co_await Handshake(url, s);
    connected = true;
    Opened(s);
    co_await ReadMessages(s);
  } catch (const boost::system::system_error& e) {
    Ended(*s, connected, e.code(), s->ws ? s->ws->reason().code : 0);
  } catch (const std::exception& e) {
    Ended(*s, connected, {}, 0, e.what());
  } catch (...) {
    Ended(*s, connected, {}, 0, "unknown exception");
  }
}

awaitable<void> TWebSocket::TImpl::OpenSocket(const TWsUrl& url, std::shared_ptr<TSession> s) {
  // Directly to the platform, or to the proxy that tunnels to it.
  const TUrlTarget target{url.tls, url.host, url.port};
  const TProxyChoice route =
      ChooseProxy(fOptions.proxy, "[WS] Proxy", [&] { return SystemProxyFor(target, fOptions.timeout); });
  if (const std::string said = route.Describe(); said != fLastRoute) {
    fLastRoute = said;
    LogWS(fmt::format("WS代理-{}", said));
  }
  if (route.kind == TProxyChoice::TKind::invalid) throw std::runtime_error(route.error);
  const bool tunnel = route.kind == TProxyChoice::TKind::proxy;
  const std::string& host = tunnel ? route.proxy.host : url.host;
  const std::string& port = tunnel ? route.proxy.port : url.port;
  const auto delay = fOptions.resolveDelay ? fOptions.resolveDelay(host) : std::chrono::milliseconds::zero();
  const auto endpoints = co_await ResolveOrStop(fIo, s, host, port, fOptions.timeout, delay);
  auto& socket = s->tcp;
  socket.expires_after(fOptions.timeout);
  const tcp::endpoint peer = co_await socket.async_connect(endpoints, use_awaitable);
  ThrowIfClosed(s);
  s->peer = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  s->tls.peer = s->peer;
  if (tunnel) {
    // The tunnel first; what follows goes over it as over a direct connection.
    socket.expires_never();
    co_await OpenProxyTunnel(socket.socket(), route.proxy, url.host, url.port, fOptions.timeout);
    ThrowIfClosed(s);
  }
  os::SetTcpKeepAlive(socket.socket().native_handle(), kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds);
  if (fOptions.sendBuffer > 0) {
    boost::system::error_code ignored;  // the system's own size stays when it refuses
    socket.socket().set_option(asio::socket_base::send_buffer_size(fOptions.sendBuffer), ignored);
  }
}

awaitable<void> TWebSocket::TImpl::Handshake(const TWsUrl& url, std::shared_ptr<TSession> s) {
  // The handshakes below have their own time-outs.
  auto& socket = s->tcp;
  socket.expires_never();
  std::optional<TAnyStream> stream;
  if (url.tls) {
    stream.emplace(co_await StartTls(socket.release_socket(), url, s->tls));
    ThrowIfClosed(s);
  } else {
    stream.emplace(MakePlainStream(socket.release_socket()));
  }
  s->ws = std::make_unique<websocket::stream<TAnyStream>>(std::move(*stream));
  auto& ws = *s->ws;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = fOptions.timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(kReadLimit);
  co_await ws.async_handshake(url.host + ":" + url.port, url.target, use_awaitable);
  ThrowIfClosed(s);
}

void TWebSocket::TImpl::Opened(const std::shared_ptr<TSession>& s) {
  fOwner.fWSConnected = true;
  if (fOptions.metrics != nullptr) fOptions.metrics->platformConnects.Add();
  fWrite = [this, s](std::string text, std::function<void(bool)> done,
                     std::shared_ptr<const std::atomic<bool>> cancel) {
    if (!s->open) {
      done(false);
      return;
    }
    s->pending.push_back({std::move(text), std::move(done), std::move(cancel)});
    if (!s->writing) {
      s->writing = true;
      asio::co_spawn(fIo, Drain(s), [](std::exception_ptr e) { LogException(e); });
    }
  };
  LogWS(fmt::format("WS连接-{}", s->peer));
  if (fOptions.announce) {
    fWrite(fOwner.fConnectionData, [this](bool ok) {
      if (ok) fOwner.fLastSendTime = NowDateTime(fClock);
    }, nullptr);
    asio::co_spawn(fIo, Heartbeat(s), [](std::exception_ptr e) { LogException(e); });
  }
  // The announcement is queued first: what the owner sends once told goes after it.
  if (fOptions.onConnected) {
    try {
      fOptions.onConnected();
    } catch (...) {
      // Written to WS.log like any exception of the client's thread; the connection goes on.
      LogException(std::current_exception());
    }
  }
}

awaitable<void> TWebSocket::TImpl::ReadMessages(std::shared_ptr<TSession> s) {
  auto& ws = *s->ws;
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, use_awaitable);
    if (ws.got_text()) {
      const std::string text = beast::buffers_to_string(buffer.data());
      // A handler that throws is written down and the connection goes on.
      if (!fOwner.fByHand && fOptions.onMessage) ContractDone("TWebSocket.WSMessage", [&] { fOptions.onMessage(text); });
    }
    buffer.consume(buffer.size());
  }
}

void TWebSocket::TImpl::Ended(TSession& s, bool connected, const boost::system::error_code& ec, int closeCode,
                              const std::string& other) {
  s.open = false;
  if (s.heartbeatTimer != nullptr) s.heartbeatTimer->cancel();
  fWrite = nullptr;
  fClose = nullptr;
  s.CloseSocket();
  const std::string message = other.empty() ? ec.message() : other;
  if (connected && ec == websocket::error::closed) {
    // The server closed the connection cleanly: the next attempt builds a fresh client.
    LogWS(fmt::format("WSError - Err {} [Connection Closed Gracefully]", s.peer));
  } else if (fActive || !connected) {
    LogWS(s.peer.empty() ? fmt::format("WSError - Err[{}]", message)
                         : fmt::format("WSError - Err {} [{}]", s.peer, message));
  }
  if (!connected && fOptions.onFailure) fOptions.onFailure(message);
  if (connected) {
    LogWS(fmt::format("WS断开连接-{} code[{}]", s.peer, closeCode));
    fOwner.fWSConnected = false;
  }
  for (auto& p : s.pending) Complete(p.done, false);
  s.pending.clear();
}

awaitable<void> TWebSocket::TImpl::Drain(std::shared_ptr<TSession> s) {
  while (!s->pending.empty()) {
    TSession::TPending p = std::move(s->pending.front());
    s->pending.pop_front();
    boost::system::error_code ec;
    if (p.cancel && p.cancel->load()) {
      ec = asio::error::operation_aborted;  // its writer gave up on it before it started
    } else if (s->open) {
      s->ws->text(true);
      co_await s->ws->async_write(asio::buffer(p.text), asio::redirect_error(use_awaitable, ec));
    } else {
      ec = asio::error::not_connected;
    }
    Complete(p.done, !ec);
  }
  s->writing = false;
}

awaitable<void> TWebSocket::TImpl::Heartbeat(std::shared_ptr<TSession> s) {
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
    }, nullptr);
  }
  s->heartbeatTimer = nullptr;
}

}  // namespace vantrel
