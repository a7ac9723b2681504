// TCommService: one listening TCP port (the gateway port or the device port) on Boost.Asio.
// It owns its I/O threads, each running an io_context of its own, listens on the IPv4 and IPv6
// wildcard addresses, and raises three events per connection - connected, received, disconnected -
// strictly one after another for one connection (each connection stays on the one thread it was
// given at its accept, on a strand of its own), on its I/O threads. Connections are known
// to the rest of the service by their link handle: a 64-bit id, never 0, never reused while the
// process runs. A peer cannot hold the service up: accepted sockets get TCP keep-alive, queued
// sends are capped, a write has a deadline, connections are capped per port, per remote address and
// by the process's descriptors, a connection that never says who it is is closed after a while, and
// an exception out of an event is logged and the I/O thread carries on.
//
// Threads: Start, Stop and destruction by the owner (the service thread); RelayMessage and KickOff
// from any thread; the events run on the I/O threads; the listen outcome runs where the poster given
// at construction sends it (the main thread in the service).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "service/core/Clock.h"
#include "service/core/CoreParts.h"
#include "service/core/Types.h"

namespace vantrel {

class TCommService;
struct TLimitPara;
namespace metrics {
struct TPortMetrics;
}

// What one connection may cost, and how long the service waits for a peer. Fixed when the service
// is made; tests shorten the durations.
struct TConnLimits {
  // Bytes a connection may hold that do not form a message yet; the port's handlers check it after
  // each receive and drop the connection past it.
  std::size_t inMaxBytes = 64 * 1024;
  // Bytes handed to RelayMessage and not yet written; past it the connection is dropped.
  std::size_t outMaxBytes = 1024 * 1024;
  // Longest one write may take, and longest a graceful KickOff waits for queued sends; past it the
  // connection is dropped.
  std::chrono::milliseconds writeTimeOut{60'000};
  // TCP keep-alive on every accepted connection: first probe after this much silence, then one
  // every keepAliveInterval; after keepAliveProbes unanswered ones the system closes it.
  std::chrono::seconds keepAliveIdle{120};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveProbes = 3;
  // Pause before accepting again after an accept failed (out of descriptors, of memory).
  std::chrono::milliseconds acceptRetry{1000};
  // Connections open at once on this port, and from one remote address (an IPv4-mapped IPv6
  // address counts as its IPv4 address). Past either, the newest connection is closed as soon as
  // it is accepted, without any event; one line in SYS.log per streak of refusals.
  std::size_t portMaxConnections = 50000;
  std::size_t addressMaxConnections = 10000;
  // Descriptors kept for the process's own files (logs, database, the platform link): a new
  // connection is refused (as above) when the connections of every port of the process together,
  // or the descriptor it took, come within this many of the open-file limit.
  std::size_t descriptorReserve = 128;
  // A connection its handlers have not called Registered() on within this long (measured on the
  // service's clock) is closed, with a line in SYS.log. Checked every registerSweep.
  std::chrono::seconds registerTimeOut{120};
  std::chrono::milliseconds registerSweep{1000};
  // The port's counters (admitted, refused per cap, registration time-outs); null: not counted.
  metrics::TPortMetrics* metrics = nullptr;

  // The [LIMIT] run parameters (KiB and seconds).
  static TConnLimits FromRunPara(const TLimitPara& limits);
};

// What an event handler may ask of the connection it concerns.
class TConnection {
 public:
  virtual ~TConnection() = default;
  virtual TLinkHandle LinkHandle() const = 0;
  virtual std::string PeerAddress() const = 0;
  virtual std::uint16_t PeerPort() const = 0;
  // Closes the connection as soon as the running event returns, discarding the sends still queued
  // (what the socket took at once has gone); its disconnected event follows. Only from within one
  // of this connection's own events.
  virtual void Disconnect() = 0;
  // The peer has said who it is (a gateway announced, a meter reported): the registration
  // time-out no longer applies. Only from within one of this connection's own events.
  virtual void Registered() = 0;
};

using TReceiveProc = std::function<void(TCommService& sender, TConnection& connection, const std::uint8_t* data,
                                        std::int32_t len)>;
using TConnectProc = std::function<void(TCommService& sender, TConnection& connection)>;
using TDisconnectProc = std::function<void(TCommService& sender, TConnection& connection)>;
// Runs a procedure on another thread (the process's main thread); empty: run it in place.
using TPoster = std::function<void(std::function<void()>)>;

class TCommService final : public TLinkService {
 public:
  // Starts the I/O threads (0: twice the number of processors, plus one); nothing listens yet.
  TCommService(std::uint16_t port, TClock& clock, TPoster mainPoster = {}, int ioThreads = 0, TConnLimits limits = {});
  // Closes the listeners and every connection, waits until every socket is closed and every
  // handler has returned, and ends the I/O threads.
  ~TCommService() override;
  TCommService(const TCommService&) = delete;
  TCommService& operator=(const TCommService&) = delete;

  // Sets the three events; call once, before Start.
  void RegSocketProc(TReceiveProc onReceiveData, TConnectProc onConnect, TDisconnectProc onDisconnect);

  // Listens when not already listening; the outcome is logged through the main poster.
  void Start() override;
  // When listening: closes the listeners and every connection.
  void Stop() override;
  // Hands `data` to the connection's send queue; false for handle 0, no data, or no such connection.
  bool RelayMessage(TLinkHandle handle, std::span<const std::uint8_t> data) override;
  // Closes the connection gracefully (queued sends go out first); its disconnected event follows.
  bool KickOff(TLinkHandle handle) override;

  bool Active() const { return FActive->load(); }
  const TConnLimits& Limits() const { return FLimits; }
  std::uint16_t Port() const { return FPort; }
  // The port actually bound (differs from Port() when Port() is 0); 0 when not listening.
  std::uint16_t BoundPort() const;
  std::size_t ConnectionCount() const;
  // Closes the connections past their registration time-out now (the service does so every
  // registerSweep); their disconnected events follow on the I/O threads.
  void CheckRegistrations();

 private:
  class TEngine;
  const std::uint16_t FPort;
  const TConnLimits FLimits;
  // Shared with the listen outcome queued to the main thread, which may run after this is gone.
  std::shared_ptr<std::atomic<bool>> FActive = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TEngine> FCrossTcpServer;
};

}  // namespace vantrel
