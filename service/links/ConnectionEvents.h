// The connection events both ports handle alike. TPortEvents is the one handler skeleton of the
// gateway port and of the device port: a new connection is logged, its peer noted and given a ring;
// a closed one is logged, its registry entry unbound, its ring freed and its peer forgotten; a
// receive stores the bytes in the connection's ring and hands each message taken out of it to the
// port's own handling (the port's subclass) until the ring holds no whole message or the service is
// closing. After a receive, a connection whose ring holds more than the port allows without forming
// a message is dropped, and so is one whose bytes the port's rings could not take (their bound
// together); a connection that registered is told so. Errors are logged, never thrown.
//
// Threads: the events run on the port's I/O threads, one event at a time per connection; several
// connections' events may run at once (the rings, the peer book and the fault summary lock).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "service/core/FaultSummary.h"
#include "service/core/Types.h"
#include "service/links/LinkContext.h"
#include "service/links/PeerBook.h"

namespace vantrel {

class THSLog;
class TMemoryRings;
class TConnection;
class TCommService;

// What one receive did with its bytes.
struct TReceived {
  bool stored = true;       // false: refused, the port's rings being at their bound together
  bool registered = false;  // the bytes registered the connection (a gateway, a known meter)
};

// "ip:port" of a connection's peer.
std::string PeerText(const TConnection& connection);

// What tells one port's handler from the other's, fixed at construction.
struct TPortTraits {
  const char* ringsName;    // the ring table's name in the "连接缓冲数量" lines
  const char* handlerName;  // the handler's name in its error lines
  bool envelopes;           // messages are a gateway's (registration texts and envelopes)
};

class TPortEvents {
 public:
  virtual ~TPortEvents() = default;
  TPortEvents(const TPortEvents&) = delete;
  TPortEvents& operator=(const TPortEvents&) = delete;

  void OnConnect(TCommService& sender, TConnection& connection);
  void OnDisConnect(TCommService& sender, TConnection& connection);
  void OnReceiveData(TCommService& sender, TConnection& connection, const std::uint8_t* ABuf, std::int32_t ALen);

  // The receive path for bytes of connection `handle` (what OnReceiveData does before its checks).
  TReceived Receive(TLinkHandle handle, const std::uint8_t* ABuf, std::int32_t ALen);

 protected:
  TPortEvents(TLinkContext ctx, TPortTraits traits) : fCtx(std::move(ctx)), fTraits(traits) {}

  // The port's log (GATAWAY.log, DEVICE.log), read at each event.
  virtual THSLog* PortLog() const = 0;
  // Forgets the registry's binding of a closed connection.
  virtual void Unbind(TLinkHandle handle) = 0;
  // One message out of the connection's ring. False when the rest of the receive must wait.
  virtual bool HandleMessage(TLinkHandle handle, std::span<const std::uint8_t> message, TReceived& received) = 0;

  // A bad message: the first few of one fault on one connection in full (`fullLine` formats it,
  // hex dump included) through `write`, the rest counted in one line per minute of the clock.
  template <typename TWrite, typename TFullLine>
  void LogBadFrame(const std::string& fault, TWrite write, TFullLine fullLine) {
    auto verdict = fBadFrames.Note(fault, fCtx.clock.Steady());
    if (verdict.writeFull) write(fullLine());
    for (const std::string& line : verdict.summaries) write(line);
  }

  TLinkContext fCtx;
  TPeerBook fPeers;

 private:
  const TPortTraits fTraits;
  TFaultSummary fBadFrames;  // the bad messages of every connection of the port, as far as they repeat
};

}  // namespace vantrel
