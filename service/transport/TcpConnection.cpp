#include "service/transport/TcpConnection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "service/core/os/SystemInfo.h"

namespace vantrel::tcp_detail {

namespace {

// Link handles are unique across every service of the process and never reused.
std::atomic<TLinkHandle> gNextLinkHandle{0};

}  // namespace

TConn::TConn(TSocket socket, tcp::endpoint peer, std::string address, TClock::SteadyTime acceptedAt,
             TConnOwner& owner, const TConnLimits& limits)
    : fSocket(std::move(socket)),
      fPeer(peer),
      fAddress(std::move(address)),
      fAcceptedAt(acceptedAt),
      fId(gNextLinkHandle.fetch_add(1) + 1),
      fOwner(owner),
      fLimits(limits) {}

void TConn::Registered() {
  if (fRegistered) return;
  fRegistered = true;
  fOwner.NoteRegistered(*this);
}

std::string TConn::Describe() const {
  return fmt::format("客户端[{}:{}] [SocketHandle:{}]", PeerAddress(), PeerPort(), fId);
}

// While nothing waits to be written, the bytes go out from the calling thread, as far as the
// socket takes them at once (a frame to a meter nearly always fits whole); what it does not take
// is queued for the strand, which writes it with a deadline. No other thread is woken for a send
// the socket takes.
bool TConn::Send(std::span<const std::uint8_t> data) {
  std::size_t queued = 0;
  bool refused = false;
  bool post = false;
  {
    TLockGuard lock(fSendLock);
    if (fSendClosed) return false;
    // Past the cap a message is refused whole: no part of it goes out.
    queued = fQueuedBytes + data.size();
    refused = queued > fLimits.outMaxBytes;
    if (refused) {
      fSendClosed = true;  // nothing after it goes either: the connection is going
    } else {
      if (!fWriteBusy) {
        const auto socket = static_cast<std::intptr_t>(fSocket.native_handle());
        data = data.subspan(std::min(os::SendNow(socket, data.data(), data.size()), data.size()));
        if (data.empty()) return true;
      }
      fPending.emplace_back(data.begin(), data.end());  // the one step that may fail
      fQueuedBytes += data.size();
      post = !std::exchange(fWriteBusy, true);
    }
  }
  auto self = shared_from_this();
  if (refused) {
    // The peer does not read what it is sent: the bytes are refused and the connection goes.
    asio::post(fSocket.get_executor(), [self, queued] {
      if (self->fClosed) return;
      LogSys(fmt::format("{}待发送数据{}字节超过上限{}KB-断开连接", self->Describe(), queued,
                         self->fLimits.outMaxBytes / 1024));
      self->fOwner.Close(self);
    });
    return false;
  }
  if (post) {
    try {
      asio::post(fSocket.get_executor(), [self] {
        if (!self->fClosed) self->WriteNext();
      });
    } catch (...) {
      // Out of memory: no write will come for what is queued, so nothing more is taken (a send
      // now would overtake it). The retry rule gives the link up and closes it.
      TLockGuard lock(fSendLock);
      fSendClosed = true;
      throw;
    }
  }
  return true;
}

void TConn::Kick() {
  asio::post(fSocket.get_executor(), [self = shared_from_this()] {
    if (self->fClosed) return;
    bool writing = false;
    {
      TLockGuard lock(self->fSendLock);
      writing = self->fWriteBusy;
    }
    if (!writing) {
      self->fOwner.Close(self);
    } else {
      // The write in progress already has a deadline no later than this one; the writes after
      // it get this one at the latest.
      self->fCloseAfterSend = true;
      if (!self->fCloseBy) self->fCloseBy = TSteady::now() + self->fLimits.writeTimeOut;
    }
  });
}

void TConn::CloseSocket() {
  {
    TLockGuard lock(fSendLock);  // no caller is writing to the descriptor now, nor will
    fSendClosed = true;
    fPending.clear();
    error_code ec;
    fSocket.shutdown(tcp::socket::shutdown_both, ec);
    fSocket.close(ec);
  }
  if (fWriteTimer) fWriteTimer->cancel();
}

void TConn::WriteNext() {
  try {
    StartWrite();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.WriteNext Err - {} - {}", Describe(), e.what()));
    fOwner.Close(shared_from_this());
  }
}

void TConn::StartWrite() {
  if (!fWriteTimer) fWriteTimer = std::make_unique<TTimer>(fSocket.get_executor());
  std::vector<asio::const_buffer> buffers;
  {
    TLockGuard lock(fSendLock);
    buffers.reserve(fPending.size());
    fWriting.swap(fPending);
    if (fWriting.empty()) {
      fWriteBusy = false;
      return;
    }
  }
  std::size_t batch = 0;
  for (const TBytes& b : fWriting) {
    buffers.emplace_back(asio::buffer(b));
    batch += b.size();
  }
  ArmWriteDeadline();
  asio::async_write(fSocket, buffers, [self = shared_from_this(), batch](error_code ec, std::size_t) {
    self->fWriting.clear();
    bool more = false;
    {
      TLockGuard lock(self->fSendLock);
      self->fQueuedBytes -= batch;
      more = !self->fPending.empty();
      if (!more && !self->fClosed && !ec) self->fWriteBusy = false;
    }
    if (self->fClosed) return;
    if (ec) return self->fOwner.Close(self);
    if (more) return self->WriteNext();
    ++self->fWriteSerial;  // nothing in flight: the deadline no longer applies
    self->fWriteTimer->cancel();
    if (self->fCloseAfterSend) self->fOwner.Close(self);
  });
}

void TConn::ArmWriteDeadline() {
  TSteady::time_point deadline = TSteady::now() + fLimits.writeTimeOut;
  if (fCloseBy && *fCloseBy < deadline) deadline = *fCloseBy;
  const std::uint64_t serial = ++fWriteSerial;
  fWriteTimer->expires_at(deadline);
  fWriteTimer->async_wait([self = shared_from_this(), serial](error_code ec) {
    if (ec || self->fClosed || serial != self->fWriteSerial) return;
    LogSys(fmt::format("{}发送超时{}毫秒-断开连接", self->Describe(), self->fLimits.writeTimeOut.count()));
    self->fOwner.Close(self);
  });
}

}  // namespace vantrel::tcp_detail
