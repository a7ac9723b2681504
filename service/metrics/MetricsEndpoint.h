// TMetricsEndpoint: the small HTTP/1.1 server of [METRICS] on Boost.Asio, with one thread of its
// own: GET /metrics answers the Prometheus text format, GET /healthz 200 "ok" or 503 with the
// reasons (both also to HEAD); anything else 404/405/400. One request per connection, answered and
// closed. Bounded: at most maxConnections at once, a request head of at most kMaxRequestHeadBytes
// (431 past it), and readTimeOut from the connection's start for all of it (the request sent, the
// answer written, the client's close), however slowly its bytes trickle in: then it is closed. A
// connection past the cap takes the place of the oldest one still sending its request (else of the
// oldest one answered and waiting for its client's close; only when every one is being answered that
// moment is the new one closed), so clients that trickle or idle never keep a probe out. Each
// failure (listen, accept, a refused or bad request) is counted; it is logged once per streak.
//
// Threads: constructor and destructor on the owner's thread (main); the callbacks run on the
// endpoint's thread and must not block (they read atomics and format text).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/core/ServiceMetrics.h"

namespace vantrel {

struct THealthReport;

struct TMetricsEndpointOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 here binds any free port (tests); [METRICS] Port=0 makes no endpoint
  std::size_t maxConnections = 16;
  std::chrono::milliseconds readTimeOut{2000};  // from the connection's start
  std::function<std::string()> metricsText;
  std::function<THealthReport()> health;
  // Where the scrapes and the refused and bad requests are counted (null: not counted).
  metrics::TServiceMetrics* metrics = nullptr;
};

class TMetricsEndpoint {
 public:
  explicit TMetricsEndpoint(TMetricsEndpointOptions options);
  // Closes the listener and every connection and joins the thread.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Binds and starts serving; false (with one SYS.log line) when the address cannot be bound.
  bool Start();
  // The port bound (0 before a successful Start).
  std::uint16_t BoundPort() const;

 private:
  class TImpl;
  std::unique_ptr<TImpl> fImpl;
};

}  // namespace vantrel
