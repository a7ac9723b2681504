// TConn: one accepted connection of a TCommService, with its write path. RelayMessage's caller
// writes at once what the socket takes while nothing waits before it; the rest is queued (within
// the connection's cap in bytes) and written on the connection's strand, each write with a deadline.
// A graceful kick waits for the queued sends, for the write time-out at most.
//
// Threads: the id, the peer and the send state under fSendLock are shared: Send and Kick from any
// thread. Everything else, and every other member function, only on the connection's strand (its
// I/O thread). The engine that holds the connection (TConnOwner) closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/core/Types.h"
#include "service/transport/TcpAsio.h"
#include "service/transport/TcpService.h"

namespace vantrel::tcp_detail {

class TConn;

// What a connection asks of the engine that holds it.
class TConnOwner {
 public:
  // On the connection's strand: closes it once and raises its disconnected event.
  virtual void Close(const std::shared_ptr<TConn>& conn) = 0;
  // The connection's handlers called Registered(): the registration time-out no longer applies.
  virtual void NoteRegistered(const TConn& conn) = 0;

 protected:
  ~TConnOwner() = default;
};

class TConn final : public TConnection, public std::enable_shared_from_this<TConn> {
 public:
  TConn(TSocket socket, tcp::endpoint peer, std::string address, TClock::SteadyTime acceptedAt, TConnOwner& owner,
        const TConnLimits& limits);

  TLinkHandle LinkHandle() const override { return fId; }
  std::string PeerAddress() const override { return fAddress; }
  std::uint16_t PeerPort() const override { return fPeer.port(); }
  void Disconnect() override { fDropRequested = true; }
  void Registered() override;

  // "[address:port] [SocketHandle:id]" for log lines.
  std::string Describe() const;

  // Any thread: hands `data` to the socket, or to the send queue behind what waits. False when the
  // connection is closing or the bytes would pass its cap (the connection is then dropped).
  bool Send(std::span<const std::uint8_t> data);
  // Any thread: closes the connection once its queued sends are written (by the write time-out at
  // the latest).
  void Kick();
  // On the strand, once: closes the socket (under the send lock, so that no caller of Send writes
  // to a descriptor handed to another connection by then), drops the sends still queued and ends
  // the write deadline.
  void CloseSocket();

  TSocket fSocket;
  const tcp::endpoint fPeer;
  const std::string fAddress;            // as counted against the per-address cap
  const TClock::SteadyTime fAcceptedAt;  // the registration time-out runs from here
  const TLinkHandle fId;
  bool fRegistered = false;
  bool fDropRequested = false;  // Disconnect() from within an event
  bool fClosed = false;

 private:
  // On the strand, with fWriteBusy set: writes what is pending, or ends the busy state when nothing
  // is. A write that cannot be started (out of memory) closes the connection: its bytes would
  // otherwise wait for ever, and everything behind them.
  void WriteNext();
  void StartWrite();
  // The write about to start must end within the write time-out (and by a graceful kick's
  // deadline); otherwise the peer is taken for stuck and the connection is dropped.
  void ArmWriteDeadline();

  TConnOwner& fOwner;
  const TConnLimits& fLimits;
  // The send state, shared by Send's caller and the strand. A leaf lock, held for a non-blocking
  // send at most.
  TMutex fSendLock;
  std::size_t fQueuedBytes GUARDED_BY(fSendLock) = 0;  // handed to Send, not yet written
  std::vector<TBytes> fPending GUARDED_BY(fSendLock);  // sends waiting for the strand's write in progress
  bool fWriteBusy GUARDED_BY(fSendLock) = false;  // the strand writes, or is about to: new bytes queue behind
  bool fSendClosed GUARDED_BY(fSendLock) = false;  // closed or closing: nothing more is taken
  std::vector<TBytes> fWriting;   // the batch being written (strand only)
  std::unique_ptr<TTimer> fWriteTimer;  // the deadline of the write in progress; made at the first write
  std::uint64_t fWriteSerial = 0;       // tells a deadline of an earlier write from the current one
  std::optional<TSteady::time_point> fCloseBy;  // a graceful kick's deadline
  bool fCloseAfterSend = false;   // a graceful kick waits for queued sends
};

}  // namespace vantrel::tcp_detail
