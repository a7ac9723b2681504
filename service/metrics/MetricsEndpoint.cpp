#include "service/metrics/MetricsEndpoint.h"

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/os/ThreadSignalStack.h"
#include "service/metrics/HealthCheck.h"
#include "service/metrics/RequestHead.h"

namespace vantrel {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// Content-Length gives the size of the body even when `head` leaves the body out, as HTTP expects
// for HEAD: "ok\n" yields 3 either way.
std::string Response(int status, const char* reason, const char* contentType, const std::string& body, bool head) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, reason, contentType, body.size());
  if (!head) out += body;
  return out;
}

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

class TMetricsEndpoint::TImpl {
 public:
  explicit TImpl(TMetricsEndpointOptions options) : fOptions(std::move(options)) {}

  ~TImpl() {
    asio::post(fContext, [this] {
      boost::system::error_code ec;
      fAcceptor.close(ec);
    });
    fContext.stop();  // the coroutines of open connections are destroyed with the context
    // There is no thread to join when Start was not called or failed. Otherwise the join ensures
    // that no handler still runs while the members are being destroyed.
    if (fThread.joinable()) fThread.join();
  }

  bool Start() {
    try {
      const tcp::endpoint endpoint(asio::ip::make_address(fOptions.address), fOptions.port);
      fAcceptor.open(endpoint.protocol());
      fAcceptor.set_option(tcp::acceptor::reuse_address(true));
      fAcceptor.bind(endpoint);
      fAcceptor.listen();
      fBoundPort = fAcceptor.local_endpoint().port();
    } catch (const std::exception& e) {
      LogSys(fmt::format("[METRICS]监听失败 - {}:{} - {}", fOptions.address, fOptions.port, e.what()));
      return false;
    }
    LogSys(fmt::format("[METRICS]监听 - {}:{}", fOptions.address, fBoundPort.load()));
    asio::co_spawn(fContext, Accept(), asio::detached);
    fThread = std::thread([this] {
      const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
      for (;;) {
        try {
          fContext.run();
          return;
        } catch (const std::exception& e) {
          LogSys(fmt::format("[METRICS]异常 - {}", e.what()));
        }
      }
    });
    return true;
  }

  std::uint16_t BoundPort() const { return fBoundPort.load(); }

 private:
  awaitable<void> Accept() {
    bool refusing = false;  // streaks, each logged once: new connections closed,
    bool dropping = false;  // old ones closed to make room
    bool failing = false;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await fAcceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !fAcceptor.is_open()) co_return;
      if (ec) {
        if (!std::exchange(failing, true)) LogSys(fmt::format("[METRICS]接受连接失败 - {}", ec.message()));
        asio::steady_timer pause(fContext, std::chrono::milliseconds(200));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      failing = false;
      if (fOpen >= fOptions.maxConnections) {
        Count(&metrics::TServiceMetrics::endpointRefused);
        if (!MakeRoom()) {
          if (!std::exchange(refusing, true)) {
            LogSys(fmt::format("[METRICS]连接数已满[{}] - 新连接关闭", fOptions.maxConnections));
          }
          socket.close(ec);
          continue;
        }
        refusing = false;
        if (!std::exchange(dropping, true)) {
          LogSys(fmt::format("[METRICS]连接数已满[{}] - 关闭最早的未完成请求的连接, 新连接接受", fOptions.maxConnections));
        }
      } else {
        refusing = false;
        dropping = false;
      }
      ++fOpen;
      asio::co_spawn(fContext, Serve(std::move(socket)), asio::detached);
    }
  }

  // At the cap: closes the oldest connection still sending its request (else the oldest one already
  // answered and waiting for its client to close), so that connections which trickle or idle never
  // keep a probe out. False when every connection is being answered this moment.
  bool MakeRoom() {
    TConnection* oldest = nullptr;
    for (const TStage stage : {TStage::Reading, TStage::Draining}) {
      for (TConnection* c : fConnections) {
        if (!c->dropped && c->stage == stage) {
          oldest = c;
          break;
        }
      }
      if (oldest != nullptr) break;
    }
    if (oldest == nullptr) return false;
    oldest->dropped = true;
    --fOpen;
    boost::system::error_code ec;
    oldest->socket.close(ec);  // its coroutine ends at its next completion
    return true;
  }

  awaitable<void> Serve(tcp::socket socket) {
    // Listed while the coroutine runs, in the order connections started; a connection dropped to make
    // room has already given back its place.
    TConnection self{socket};
    struct TListed {
      TImpl& impl;
      TConnection& self;
      std::list<TConnection*>::iterator entry;
      ~TListed() {
        impl.fConnections.erase(entry);
        if (!self.dropped) --impl.fOpen;
      }
    } listed{*this, self, fConnections.insert(fConnections.end(), &self)};
    // One deadline from the connection's start, however its bytes trickle in: past it the socket is
    // closed, whatever stage the connection is at. The handler of a deadline that expired just as
    // the connection ended may still be queued then: `alive` tells it the socket is gone.
    const auto alive = std::make_shared<char>();
    asio::steady_timer deadline(fContext, fOptions.readTimeOut);
    deadline.async_wait([&socket, watch = std::weak_ptr<char>(alive)](const boost::system::error_code& ec) {
      if (!ec && !watch.expired()) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
    });
    std::string bytes;
    std::array<char, 1024> chunk{};
    std::size_t headEnd = std::string::npos;
    boost::system::error_code ec;
    while (headEnd == std::string::npos && bytes.size() < kMaxRequestHeadBytes) {
      const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      bytes.append(chunk.data(), n);
      headEnd = RequestHeadEnd(bytes);
    }
    if (self.dropped) co_return;  // counted and logged when it was dropped
    self.stage = TStage::Answering;
    std::string reply;
    if (headEnd != std::string::npos && headEnd <= kMaxRequestHeadBytes) {
      reply = Answer(std::string_view(bytes).substr(0, headEnd));
    } else if (!ec) {
      BadRequest("请求头过长");
      reply = Response(431, "Request Header Fields Too Large", kPlainText, "request head too large\n", false);
    } else {
      BadRequest(ec == asio::error::operation_aborted ? "请求超时" : "请求未完成");
    }
    if (!reply.empty() && socket.is_open()) {
      co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
      socket.shutdown(tcp::socket::shutdown_send, ec);
      // What the client still sends (the rest of a refused head, a body) is read and dropped until
      // it closes, at most 64 KiB and within the deadline: closing with unread bytes would reset
      // the connection and could take the answer with it.
      self.stage = TStage::Draining;
      std::size_t drained = 0;
      while (!ec && drained < 64 * 1024) {
        drained += co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      }
    }
    deadline.cancel();
    socket.close(ec);
  }

  std::string Answer(std::string_view head) {
    const std::optional<TRequestHead> request = ParseRequestHead(head);
    if (!request) {
      BadRequest("请求格式错误");
      return Response(400, "Bad Request", kPlainText, "bad request\n", false);
    }
    const bool isHead = request->method == "HEAD";
    if (request->method != "GET" && !isHead) {
      BadRequest("方法不支持");
      return Response(405, "Method Not Allowed", kPlainText, "only GET and HEAD\n", false);
    }
    try {
      if (request->path == "/metrics") {
        Count(&metrics::TServiceMetrics::scrapes);
        return Response(200, "OK", kExposition, fOptions.metricsText ? fOptions.metricsText() : std::string(), isHead);
      }
      if (request->path == "/healthz") {
        Count(&metrics::TServiceMetrics::scrapes);
        const THealthReport report = fOptions.health ? fOptions.health() : THealthReport{true, "ok\n"};
        return report.healthy ? Response(200, "OK", kPlainText, report.text, isHead)
                              : Response(503, "Service Unavailable", kPlainText, report.text, isHead);
      }
    } catch (const std::exception& e) {
      LogSys(fmt::format("[METRICS]应答异常 - {}", e.what()));
      return Response(500, "Internal Server Error", kPlainText, "internal error\n", false);
    }
    return Response(404, "Not Found", kPlainText, "not found; try /metrics or /healthz\n", isHead);
  }

  // Counted each time; logged at the first of a streak and then at most once a minute.
  void BadRequest(const char* what) {
    Count(&metrics::TServiceMetrics::endpointBadRequests);
    const auto now = std::chrono::steady_clock::now();
    if (fLastBadLog && now - *fLastBadLog < std::chrono::minutes(1)) {
      ++fUnloggedBad;
      return;
    }
    LogSys(fmt::format("[METRICS]请求无效 - {} - 此前未记[{}]次", what, fUnloggedBad));
    fUnloggedBad = 0;
    fLastBadLog = now;
  }

  // How far a connection is: sending its request, being answered, or answered and read until its
  // client closes.
  enum class TStage { Reading, Answering, Draining };
  struct TConnection {
    tcp::socket& socket;  // in the coroutine's frame
    TStage stage = TStage::Reading;
    bool dropped = false;  // closed by MakeRoom
  };

  // Declared before the context: the coroutines of connections still open when the endpoint goes
  // are destroyed with the context, and their guards still count down fOpen and unlist themselves.
  void Count(metrics::TCounter metrics::TServiceMetrics::*counter) const {
    if (fOptions.metrics != nullptr) (fOptions.metrics->*counter).Add();
  }

  const TMetricsEndpointOptions fOptions;
  std::atomic<std::uint16_t> fBoundPort{0};
  std::size_t fOpen = 0;                  // endpoint thread only: connections holding a place
  std::list<TConnection*> fConnections;   // endpoint thread only: the running ones, oldest first
  std::optional<std::chrono::steady_clock::time_point> fLastBadLog;
  std::uint64_t fUnloggedBad = 0;
  // The hint of 1 tells Asio that a single thread runs this context. The acceptor is declared
  // after it because it is built on the context and must be destroyed first.
  asio::io_context fContext{1};
  tcp::acceptor fAcceptor{fContext};
  std::thread fThread;
};

TMetricsEndpoint::TMetricsEndpoint(TMetricsEndpointOptions options)
    : fImpl(std::make_unique<TImpl>(std::move(options))) {}

TMetricsEndpoint::~TMetricsEndpoint() = default;

bool TMetricsEndpoint::Start() { return fImpl->Start(); }

std::uint16_t TMetricsEndpoint::BoundPort() const { return fImpl->BoundPort(); }

}  // namespace vantrel
