#include "service/transport/TcpService.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/core/RunPara.h"
#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/os/ThreadSignalStack.h"


namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using TStrand = asio::strand<asio::io_context::executor_type>;
using TSocket = asio::basic_stream_socket<tcp, TStrand>;
using TAcceptor = asio::basic_socket_acceptor<tcp, TStrand>;
using TSteady = std::chrono::steady_clock;
using TTimer = asio::basic_waitable_timer<TSteady, asio::wait_traits<TSteady>, TStrand>;

// Reads one readable connection may do before the others get their turn (64 KiB each).
constexpr int kReadsPerTurn = 16;

// Link handles are unique across every service of the process and never reused.
std::atomic<TLinkHandle> gNextLinkHandle{0};

// Connections open in every service of the process: each holds a descriptor.
std::atomic<std::size_t> gOpenConnections{0};

// Descriptors the services' I/O contexts hold for as long as they exist (on Linux an epoll
// instance, its wake-up and its timer: three each), counted like connections against the limit.
constexpr std::size_t kDescriptorsPerContext = 3;
std::atomic<std::size_t> gContextDescriptors{0};

// The process's open-file limit now (it is raised at start; a test may lower it).
std::size_t DescriptorLimit() { return os::OpenFileLimit(); }

// The address as peers are counted: an IPv4-mapped IPv6 address as its IPv4 address.
std::string AddressText(const asio::ip::address& address) {
  return address.is_v6() && address.to_v6().is_v4_mapped()
             ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
             : address.to_string();
}

void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// One accepted connection. Everything but the id, the peer and the send state under fSendLock is
// touched only on its strand.
class TConn final : public TConnection, public std::enable_shared_from_this<TConn> {
 public:
  TConn(TSocket socket, tcp::endpoint peer, std::string address, TClock::SteadyTime acceptedAt,
        std::function<void(TConn&)> onRegistered)
      : fSocket(std::move(socket)),
        fPeer(peer),
        fAddress(std::move(address)),
        fAcceptedAt(acceptedAt),
        fId(gNextLinkHandle.fetch_add(1) + 1),
        fOnRegistered(std::move(onRegistered)) {}

  TLinkHandle LinkHandle() const override { return fId; }
  std::string PeerAddress() const override { return fAddress; }
  std::uint16_t PeerPort() const override { return fPeer.port(); }
  void Disconnect() override { fDropRequested = true; }
  void Registered() override {
    if (fRegistered) return;
    fRegistered = true;
    fOnRegistered(*this);
  }

  // "[address:port] [SocketHandle:id]" for log lines.
  std::string Describe() const { return fmt::format("客户端[{}:{}] [SocketHandle:{}]", PeerAddress(), PeerPort(), fId); }

  TSocket fSocket;
  const tcp::endpoint fPeer;
  const std::string fAddress;            // as counted against the per-address cap
  const TClock::SteadyTime fAcceptedAt;  // the registration time-out runs from here
  const TLinkHandle fId;
  const std::function<void(TConn&)> fOnRegistered;
  bool fRegistered = false;
  // The send state, shared by RelayMessage's caller (which writes at once what the socket takes
  // while nothing waits before it) and the strand (which writes the rest). The socket is closed
  // under it too, so that a caller never writes to a descriptor already handed to another
  // connection. A leaf lock, held for a non-blocking send at most.
  std::mutex fSendLock;
  std::size_t fQueuedBytes = 0;   // handed to RelayMessage, not yet written
  std::vector<TBytes> fPending;   // sends waiting for the strand's write in progress
  bool fWriteBusy = false;        // the strand writes, or is about to: new bytes queue behind
  bool fSendClosed = false;       // closed or closing: nothing more is taken
  std::vector<TBytes> fWriting;   // the batch being written (strand only)
  std::unique_ptr<TTimer> fWriteTimer;  // the deadline of the write in progress; made at the first write
  std::uint64_t fWriteSerial = 0;       // tells a deadline of an earlier write from the current one
  std::optional<TSteady::time_point> fCloseBy;  // a graceful kick's deadline
  bool fCloseAfterSend = false;   // a graceful kick waits for queued sends
  bool fDropRequested = false;    // Disconnect() from within an event
  bool fClosed = false;
};

// One listening socket with its retry timer, both on one strand. Shared by the pending accept and
// timer handlers, so that a handler that completed before the close still finds it alive.
struct TListener {
  TListener(const TStrand& strand, std::uint16_t listenPort) : acceptor(strand), retry(strand), port(listenPort) {}
  TAcceptor acceptor;
  TTimer retry;
  const std::uint16_t port;
  bool failing = false;  // within a streak of accept errors
};

// Why a new connection is refused.
enum class TRefusal { None, Port, Address, Descriptors };

}  // namespace

class TCommService::TEngine {
 public:
  TEngine(TCommService& owner, TPoster mainPoster, int ioThreads)
      : fOwner(owner),
        fLimits(owner.FLimits),
        fClock(fLimits.clock != nullptr ? *fLimits.clock : SystemClock()),
        fMainPoster(std::move(mainPoster)),
        fIo(MakeIoContexts(ioThreads)),
        fSweepTimer(asio::make_strand(fIo.front()->context)) {
    for (const auto& io : fIo) fThreads.emplace_back([&context = io->context] { RunIoThread(context); });
  }

  ~TEngine() {
    CloseAll();
    for (const auto& io : fIo) io->work.reset();
    for (auto& t : fThreads) t.join();  // returns once every handler has run
  }

  void SetHandlers(TReceiveProc r, TConnectProc c, TDisconnectProc d) {
    fOnReceive = std::move(r);
    fOnConnect = std::move(c);
    fOnDisconnect = std::move(d);
  }

  void Listen(std::uint16_t port) {
    fShuttingDown = false;
    error_code ec;
    auto v4 = std::make_shared<TListener>(asio::make_strand(fIo.front()->context), port);
    bool ok = Open(v4->acceptor, tcp::endpoint(tcp::v4(), port), false, ec);
    std::shared_ptr<TListener> v6;
    if (ok) {
      const std::uint16_t bound = v4->acceptor.local_endpoint(ec).port();
      v6 = std::make_shared<TListener>(asio::make_strand(fIo.front()->context), port);
      error_code ec6;
      if (!Open(v6->acceptor, tcp::endpoint(tcp::v6(), bound), true, ec6)) {
        // A machine without IPv6 listens on IPv4 alone; any other failure fails the listen.
        ok = ec6 == asio::error::address_family_not_supported;
        v6.reset();
      }
    }
    const auto handle = v4->acceptor.is_open() ? static_cast<unsigned long long>(v4->acceptor.native_handle()) : 0ULL;
    if (ok) {
      std::lock_guard lock(fAcceptorLock);
      fAcceptors.push_back(v4);
      if (v6) fAcceptors.push_back(v6);
      Accept(v4);
      if (v6) Accept(v6);
      asio::dispatch(fSweepTimer.get_executor(), [this] { ArmSweep(); });
    } else {
      v4->acceptor.close(ec);
    }
    ToMain([active = fOwner.FActive, ok, port, handle] {
      if (ok) {
        LogSys(fmt::format("TCP端口[{}]-开启成功-监听[{}]", port, handle));
        *active = true;
      } else {
        LogSys(fmt::format("TCP端口[{}]-开启失败-监听[{}]", port, handle));
      }
    });
  }

  std::uint16_t BoundPort() const {
    std::lock_guard lock(fAcceptorLock);
    if (fAcceptors.empty()) return 0;
    error_code ec;
    return fAcceptors.front()->acceptor.local_endpoint(ec).port();
  }

  // Closes the listeners and every connection, and waits until each one's disconnected event ran.
  void CloseAll() {
    fShuttingDown = true;
    std::vector<std::shared_ptr<TListener>> listeners;
    {
      std::lock_guard lock(fAcceptorLock);
      listeners.swap(fAcceptors);
    }
    for (const auto& listener : listeners) {
      // A listener is used on its strand only: close it there and wait. Accept or retry handlers
      // still queued hold their own share of it and find it closed.
      std::promise<void> closed;
      asio::dispatch(listener->acceptor.get_executor(), [&] {
        error_code ec;
        listener->acceptor.close(ec);
        listener->retry.cancel();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    {
      std::promise<void> cancelled;
      asio::dispatch(fSweepTimer.get_executor(), [&] {
        fSweepTimer.cancel();
        cancelled.set_value();
      });
      cancelled.get_future().wait();
    }
    for (const auto& conn : Snapshot()) {
      asio::dispatch(conn->fSocket.get_executor(), [this, conn] { Close(conn); });
    }
    std::unique_lock lock(fTableLock);
    fAllClosed.wait(lock, [this] { return fOpen == 0; });
  }

  // While nothing waits to be written, the bytes go out from the calling thread, as far as the
  // socket takes them at once (a frame to a meter nearly always fits whole); what it does not take
  // is queued for the strand, which writes it with a deadline. No other thread is woken for a send
  // the socket takes.
  bool Relay(TLinkHandle handle, std::span<const std::uint8_t> data) {
    auto conn = FindConn(handle);
    if (!conn) return false;
    std::size_t queued = 0;
    bool refused = false;
    bool post = false;
    {
      std::lock_guard lock(conn->fSendLock);
      if (conn->fSendClosed) return false;
      // Past the cap a message is refused whole: no part of it goes out.
      queued = conn->fQueuedBytes + data.size();
      refused = queued > fLimits.outMaxBytes;
      if (refused) {
        conn->fSendClosed = true;  // nothing after it goes either: the connection is going
      } else {
        if (!conn->fWriteBusy) {
          const auto socket = static_cast<std::intptr_t>(conn->fSocket.native_handle());
          data = data.subspan(std::min(os::SendNow(socket, data.data(), data.size()), data.size()));
          if (data.empty()) return true;
        }
        conn->fPending.emplace_back(data.begin(), data.end());  // the one step that may fail
        conn->fQueuedBytes += data.size();
        post = !std::exchange(conn->fWriteBusy, true);
      }
    }
    if (refused) {
      // The peer does not read what it is sent: the bytes are refused and the connection goes.
      asio::post(conn->fSocket.get_executor(), [this, conn, queued] {
        if (conn->fClosed) return;
        LogSys(fmt::format("{}待发送数据{}字节超过上限{}KB-断开连接", conn->Describe(), queued, fLimits.outMaxBytes / 1024));
        Close(conn);
      });
      return false;
    }
    if (post) {
      try {
        asio::post(conn->fSocket.get_executor(), [this, conn] {
          if (!conn->fClosed) WriteNext(conn);
        });
      } catch (...) {
        // Out of memory: no write will come for what is queued, so nothing more is taken (a send
        // now would overtake it). The retry rule gives the link up and closes it.
        std::lock_guard lock(conn->fSendLock);
        conn->fSendClosed = true;
        throw;
      }
    }
    return true;
  }

  bool Kick(TLinkHandle handle) {
    auto conn = FindConn(handle);
    if (!conn) return false;
    asio::post(conn->fSocket.get_executor(), [this, conn] {
      if (conn->fClosed) return;
      bool writing = false;
      {
        std::lock_guard lock(conn->fSendLock);
        writing = conn->fWriteBusy;
      }
      if (!writing) {
        Close(conn);
      } else {
        // The write in progress already has a deadline no later than this one; the writes after
        // it get this one at the latest.
        conn->fCloseAfterSend = true;
        if (!conn->fCloseBy) conn->fCloseBy = TSteady::now() + fLimits.writeTimeOut;
      }
    });
    return true;
  }

  std::size_t Count() const {
    std::lock_guard lock(fTableLock);
    return fTable.size();
  }

  // Closes every connection past its registration time-out. Any thread.
  void SweepRegistrations() {
    const TClock::SteadyTime now = fClock.Steady();
    std::vector<std::shared_ptr<TConn>> late;
    {
      std::lock_guard lock(fTableLock);
      for (const auto& [acceptedAt, id] : fUnregistered) {
        if (now - acceptedAt < fLimits.registerTimeOut) break;  // the rest came later
        if (const auto it = fTable.find(id); it != fTable.end()) late.push_back(it->second);
      }
    }
    for (const auto& conn : late) {
      asio::dispatch(conn->fSocket.get_executor(), [this, conn] {
        if (conn->fClosed || conn->fRegistered) return;
        LogSys(fmt::format("{}未在{}秒内注册-断开连接", conn->Describe(), fLimits.registerTimeOut.count()));
        if (fLimits.metrics != nullptr) fLimits.metrics->registerTimeOuts.Add();
        Close(conn);
      });
    }
  }

 private:
  static bool Open(TAcceptor& acceptor, const tcp::endpoint& at, bool v6Only, error_code& ec) {
    if (acceptor.open(at.protocol(), ec)) return false;
    if (v6Only) acceptor.set_option(asio::ip::v6_only(true), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(at, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      error_code ignored;
      acceptor.close(ignored);
      return false;
    }
    return true;
  }

  void ToMain(std::function<void()> procedure) {
    if (fMainPoster) {
      fMainPoster(std::move(procedure));
    } else {
      procedure();
    }
  }

  // An I/O thread runs its own context: an exception that escapes a handler is logged and the
  // thread runs on.
  static void RunIoThread(asio::io_context& context) {
    const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
    for (;;) {
      try {
        context.run();
        return;  // no work left: the engine is going
      } catch (const std::exception& e) {
        LogSys(fmt::format("TCommService I/O Err - {}", e.what()));
      } catch (...) {
        LogSys("TCommService I/O Err - unknown error");
      }
    }
  }

  // Runs one of the handlers' events; what it throws is logged, and the connection goes on.
  template <typename TEvent>
  void Raise(const char* name, const TConn& conn, TEvent&& event) noexcept {
    try {
      event();
    } catch (const std::exception& e) {
      LogSys(fmt::format("TCommService.{} Err - {} - {}", name, conn.Describe(), e.what()));
    } catch (...) {
      LogSys(fmt::format("TCommService.{} Err - {} - unknown error", name, conn.Describe()));
    }
  }

  void Accept(const std::shared_ptr<TListener>& listener) {
    listener->acceptor.async_accept(asio::make_strand(NextContext()), [this, listener](error_code ec, TSocket socket) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
      if (!ec) {
        listener->failing = false;
        if (!fShuttingDown) {
          try {
            Admit(std::move(socket), listener->port);
          } catch (const std::exception& e) {  // out of memory: this one is lost, the port listens on
            LogSys(fmt::format("TCP端口[{}]接受连接失败 - {}", listener->port, e.what()));
          }
        }
        return Accept(listener);
      }
      // A peer that gave up before its connection was taken costs nothing: accept the next one.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) return Accept(listener);
      // Out of descriptors or memory: the same error would come back at once. Say so once per
      // streak and try again after a pause.
      if (!listener->failing) {
        listener->failing = true;
        LogSys(fmt::format("TCP端口[{}]接受连接失败 - {}", listener->port, ec.message()));
      }
      listener->retry.expires_after(fLimits.acceptRetry);
      listener->retry.async_wait([this, listener](error_code waitEc) {
        if (waitEc || !listener->acceptor.is_open()) return;
        Accept(listener);
      });
    });
  }

  // Which cap, if any, refuses a connection from `address` that took descriptor `fd`. Under
  // fTableLock.
  TRefusal RefusalFor(const std::string& address, std::size_t fd) const {
    if (fTable.size() >= fLimits.portMaxConnections) return TRefusal::Port;
    if (const auto it = fByAddress.find(address);
        it != fByAddress.end() && it->second.open >= fLimits.addressMaxConnections) {
      return TRefusal::Address;
    }
    // Descriptors are handed out lowest first, so one this high means every one below is taken.
    const std::size_t limit = DescriptorLimit();
    const std::size_t held = gOpenConnections.load() + gContextDescriptors.load();
    if (limit <= fLimits.descriptorReserve || held + fLimits.descriptorReserve >= limit ||
        fd + fLimits.descriptorReserve >= limit) {
      return TRefusal::Descriptors;
    }
    return TRefusal::None;
  }

  // One relaxed addition on the port's counter of admitted or refused connections.
  void CountAdmission(TRefusal refusal) const noexcept {
    metrics::TPortMetrics* m = fLimits.metrics;
    if (m == nullptr) return;
    switch (refusal) {
      case TRefusal::None:
        m->accepted.Add();
        break;
      case TRefusal::Port:
        m->refusedPortCap.Add();
        break;
      case TRefusal::Address:
        m->refusedAddressCap.Add();
        break;
      case TRefusal::Descriptors:
        m->refusedDescriptors.Add();
        break;
    }
  }

  // The first refusal of a streak (a cap reached again after a connection was admitted under it)
  // is worth a line; the rest of the streak is not. Under fTableLock.
  bool FirstOfStreak(TRefusal refusal, const std::string& address) {
    switch (refusal) {
      case TRefusal::Port:
        return !std::exchange(fPortRefusing, true);
      case TRefusal::Address:
        return !std::exchange(fByAddress[address].refusing, true);
      case TRefusal::Descriptors:
        return !std::exchange(fDescriptorsRefusing, true);
      case TRefusal::None:
        break;
    }
    return false;
  }

  std::string RefusalLine(TRefusal refusal, std::uint16_t port, const tcp::endpoint& peer,
                          const std::string& address) const {
    const std::string who = fmt::format("客户端[{}:{}]", address, peer.port());
    switch (refusal) {
      case TRefusal::Port:
        return fmt::format("TCP端口[{}]连接数已达上限[{}]-拒绝新连接 {}", port, fLimits.portMaxConnections, who);
      case TRefusal::Address:
        return fmt::format("TCP端口[{}]来自[{}]的连接数已达上限[{}]-拒绝新连接 {}", port, address,
                           fLimits.addressMaxConnections, who);
      case TRefusal::Descriptors:
        return fmt::format("TCP端口[{}]文件描述符将尽(上限{} 保留{} 连接{})-拒绝新连接 {}", port, DescriptorLimit(),
                           fLimits.descriptorReserve, gOpenConnections.load(), who);
      case TRefusal::None:
        break;
    }
    return {};
  }

  void Admit(TSocket socket, std::uint16_t port) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    // Sends are written from the caller's thread without waiting: a socket that cannot be made
    // non-blocking is not taken (a send could then hold the caller and the connection's thread).
    if (socket.non_blocking(true, ec)) {
      LogSys(fmt::format("TCP端口[{}]接受连接失败 - {}", port, ec.message()));
      socket.close(ec);
      return;
    }
    const std::string address = AddressText(peer.address());
    const auto fd = static_cast<std::size_t>(socket.native_handle());
    std::string refusedLine;
    std::shared_ptr<TConn> conn;
    {
      std::lock_guard lock(fTableLock);
      const TRefusal refusal = RefusalFor(address, fd);
      CountAdmission(refusal);
      if (refusal != TRefusal::None) {
        if (FirstOfStreak(refusal, address)) refusedLine = RefusalLine(refusal, port, peer, address);
      } else {
        fPortRefusing = false;
        fDescriptorsRefusing = false;
        TAddressCount& count = fByAddress[address];
        ++count.open;
        count.refusing = false;
        conn = std::make_shared<TConn>(std::move(socket), peer, address, fClock.Steady(),
                                       [this](TConn& c) { NoteRegistered(c); });
        fTable.emplace(conn->fId, conn);
        fUnregistered.emplace(conn->fAcceptedAt, conn->fId);
        ++fOpen;
        gOpenConnections.fetch_add(1);
      }
    }
    if (!conn) {
      // The newest is refused: closed at once, before any event or buffer exists for it (the line
      // first, so that it is there by the time the peer sees the close).
      if (!refusedLine.empty()) LogSys(std::move(refusedLine));
      socket.close(ec);
      return;
    }
    KeepAlive(conn->fSocket);
    asio::dispatch(conn->fSocket.get_executor(), [this, conn] {
      if (conn->fClosed) return;
      if (fOnConnect) Raise("OnConnect", *conn, [&] { fOnConnect(fOwner, *conn); });
      if (conn->fDropRequested) return Close(conn);
      WaitReadable(conn);
    });
  }

  // A peer that vanished without a word (cable, power) is found by the system's probes.
  void KeepAlive(TSocket& socket) {
    const auto handle = static_cast<std::intptr_t>(socket.native_handle());
    os::SetTcpKeepAlive(handle, static_cast<int>(fLimits.keepAliveIdle.count()),
                        static_cast<int>(fLimits.keepAliveInterval.count()));
    os::SetTcpKeepAliveProbes(handle, fLimits.keepAliveProbes);
  }

  // Idle connections hold no read buffer: the bytes are read into a per-thread buffer once the
  // socket is readable. A fast peer gets a bounded number of reads before the others' turn.
  void WaitReadable(const std::shared_ptr<TConn>& conn) {
    conn->fSocket.async_wait(tcp::socket::wait_read, [this, conn](error_code ec) {
      if (conn->fClosed) return;
      if (ec) return Close(conn);
      thread_local std::array<std::uint8_t, 64 * 1024> buffer;
      for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const std::size_t n = conn->fSocket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) return Close(conn);  // end of stream or an error
        if (fOnReceive) {
          Raise("OnReceiveData", *conn,
                [&] { fOnReceive(fOwner, *conn, buffer.data(), static_cast<std::int32_t>(n)); });
        }
        if (conn->fClosed) return;
        if (conn->fDropRequested) return Close(conn);  // the handler dropped it
        if (n < buffer.size()) break;
      }
      WaitReadable(conn);
    });
  }

  // On the strand, with fWriteBusy set: writes what is pending, or ends the busy state when nothing
  // is. A write that cannot be started (out of memory) closes the connection: its bytes would
  // otherwise wait for ever, and everything behind them.
  void WriteNext(const std::shared_ptr<TConn>& conn) {
    try {
      StartWrite(conn);
    } catch (const std::exception& e) {
      LogSys(fmt::format("TCommService.WriteNext Err - {} - {}", conn->Describe(), e.what()));
      Close(conn);
    }
  }

  void StartWrite(const std::shared_ptr<TConn>& conn) {
    if (!conn->fWriteTimer) conn->fWriteTimer = std::make_unique<TTimer>(conn->fSocket.get_executor());
    std::vector<asio::const_buffer> buffers;
    {
      std::lock_guard lock(conn->fSendLock);
      buffers.reserve(conn->fPending.size());
      conn->fWriting.swap(conn->fPending);
      if (conn->fWriting.empty()) {
        conn->fWriteBusy = false;
        return;
      }
    }
    std::size_t batch = 0;
    for (const TBytes& b : conn->fWriting) {
      buffers.emplace_back(asio::buffer(b));
      batch += b.size();
    }
    ArmWriteDeadline(conn);
    asio::async_write(conn->fSocket, buffers, [this, conn, batch](error_code ec, std::size_t) {
      conn->fWriting.clear();
      bool more = false;
      {
        std::lock_guard lock(conn->fSendLock);
        conn->fQueuedBytes -= batch;
        more = !conn->fPending.empty();
        if (!more && !conn->fClosed && !ec) conn->fWriteBusy = false;
      }
      if (conn->fClosed) return;
      if (ec) return Close(conn);
      if (more) return WriteNext(conn);
      ++conn->fWriteSerial;  // nothing in flight: the deadline no longer applies
      conn->fWriteTimer->cancel();
      if (conn->fCloseAfterSend) Close(conn);
    });
  }

  // The write about to start must end within the write time-out (and by a graceful kick's
  // deadline); otherwise the peer is taken for stuck and the connection is dropped.
  void ArmWriteDeadline(const std::shared_ptr<TConn>& conn) {
    TSteady::time_point deadline = TSteady::now() + fLimits.writeTimeOut;
    if (conn->fCloseBy && *conn->fCloseBy < deadline) deadline = *conn->fCloseBy;
    const std::uint64_t serial = ++conn->fWriteSerial;
    conn->fWriteTimer->expires_at(deadline);
    conn->fWriteTimer->async_wait([this, conn, serial](error_code ec) {
      if (ec || conn->fClosed || serial != conn->fWriteSerial) return;
      LogSys(fmt::format("{}发送超时{}毫秒-断开连接", conn->Describe(), fLimits.writeTimeOut.count()));
      Close(conn);
    });
  }

  // On the connection's strand: closes it once and raises its disconnected event.
  void Close(const std::shared_ptr<TConn>& conn) {
    if (conn->fClosed) return;
    conn->fClosed = true;
    {
      std::lock_guard lock(conn->fSendLock);  // no caller is writing to the descriptor now, nor will
      conn->fSendClosed = true;
      conn->fPending.clear();
      error_code ec;
      conn->fSocket.shutdown(tcp::socket::shutdown_both, ec);
      conn->fSocket.close(ec);
    }
    if (conn->fWriteTimer) conn->fWriteTimer->cancel();
    {
      std::lock_guard lock(fTableLock);
      fTable.erase(conn->fId);  // from here on, sends and kicks for it return false
      if (!conn->fRegistered) fUnregistered.erase({conn->fAcceptedAt, conn->fId});
      if (const auto it = fByAddress.find(conn->fAddress); it != fByAddress.end() && --it->second.open == 0) {
        fByAddress.erase(it);
      }
      gOpenConnections.fetch_sub(1);
    }
    if (fOnDisconnect) Raise("OnDisConnect", *conn, [&] { fOnDisconnect(fOwner, *conn); });
    bool none = false;
    {
      std::lock_guard lock(fTableLock);
      none = --fOpen == 0;
    }
    if (none) fAllClosed.notify_all();
  }

  void NoteRegistered(const TConn& conn) {
    std::lock_guard lock(fTableLock);
    fUnregistered.erase({conn.fAcceptedAt, conn.fId});
  }

  // The registration sweep: every registerSweep while listening, on the timer's strand.
  void ArmSweep() {
    fSweepTimer.expires_after(fLimits.registerSweep);  // a wait still pending ends as aborted
    fSweepTimer.async_wait([this](error_code ec) {
      if (ec || fShuttingDown) return;
      SweepRegistrations();
      ArmSweep();
    });
  }

  std::shared_ptr<TConn> FindConn(TLinkHandle handle) {
    std::lock_guard lock(fTableLock);
    const auto it = fTable.find(handle);
    return it == fTable.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<TConn>> Snapshot() {
    std::lock_guard lock(fTableLock);
    std::vector<std::shared_ptr<TConn>> all;
    all.reserve(fTable.size());
    for (const auto& [id, conn] : fTable) all.push_back(conn);
    return all;
  }

  TCommService& fOwner;
  const TConnLimits& fLimits;
  TClock& fClock;
  const TPoster fMainPoster;
  TReceiveProc fOnReceive;
  TConnectProc fOnConnect;
  TDisconnectProc fOnDisconnect;
  std::atomic<bool> fShuttingDown{false};

  // One context per I/O thread, each run by that thread alone. A connection is placed on one at its
  // accept (in turn) and stays there: its completions run on the thread whose epoll saw them, and no
  // other thread is woken to run them (one shared context woke an idle thread per operation). The
  // listeners and the sweep live on the first.
  struct TIoContext {
    asio::io_context context{1};  // one thread: the scheduler need not wake another
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    // The context's reactor (its epoll and wake-up descriptors) is made with its first socket. Made
    // here instead, so that an accept while descriptors are short cannot fail in making it.
    tcp::socket reactorMaker{context};
    TIoContext() { gContextDescriptors.fetch_add(kDescriptorsPerContext); }
    ~TIoContext() { gContextDescriptors.fetch_sub(kDescriptorsPerContext); }
    TIoContext(const TIoContext&) = delete;
    TIoContext& operator=(const TIoContext&) = delete;
  };
  static std::vector<std::unique_ptr<TIoContext>> MakeIoContexts(int ioThreads) {
    if (ioThreads <= 0) ioThreads = static_cast<int>(2 * std::max(1U, std::thread::hardware_concurrency()) + 1);
    std::vector<std::unique_ptr<TIoContext>> contexts;
    for (int i = 0; i < ioThreads; ++i) contexts.push_back(std::make_unique<TIoContext>());
    return contexts;
  }
  asio::io_context& NextContext() { return fIo[fNextIo.fetch_add(1) % fIo.size()]->context; }
  const std::vector<std::unique_ptr<TIoContext>> fIo;
  std::atomic<std::size_t> fNextIo{0};

  mutable std::mutex fAcceptorLock;  // the listener list (each listener is used on its strand)
  std::vector<std::shared_ptr<TListener>> fAcceptors;

  TTimer fSweepTimer;  // the registration sweep's period

  mutable std::mutex fTableLock;  // the connection table and the counts below; a leaf lock
  std::condition_variable fAllClosed;
  std::unordered_map<TLinkHandle, std::shared_ptr<TConn>> fTable;
  std::size_t fOpen = 0;  // connections whose disconnected event has not yet run
  struct TAddressCount {
    std::size_t open = 0;
    bool refusing = false;  // within a streak of refusals at the per-address cap
  };
  std::unordered_map<std::string, TAddressCount> fByAddress;  // addresses with a connection open
  std::set<std::pair<TClock::SteadyTime, TLinkHandle>> fUnregistered;  // open, not registered, oldest first
  bool fPortRefusing = false;         // within a streak of refusals at the port's cap
  bool fDescriptorsRefusing = false;  // within a streak of refusals for want of descriptors

  std::vector<std::thread> fThreads;  // last: they start once everything above exists
};

TConnLimits TConnLimits::FromRunPara(const TLimitPara& limits) {
  TConnLimits result;
  result.inMaxBytes = static_cast<std::size_t>(std::max(limits.iConnInMaxKB, 1)) * 1024;
  result.outMaxBytes = static_cast<std::size_t>(std::max(limits.iConnOutMaxKB, 1)) * 1024;
  result.writeTimeOut = std::chrono::seconds(std::max(limits.iConnWriteTimeOut, 1));
  result.keepAliveIdle = std::chrono::seconds(std::max(limits.iConnKeepAlive, 1));
  result.portMaxConnections = static_cast<std::size_t>(std::max(limits.iConnPortMax, 1));
  result.addressMaxConnections = static_cast<std::size_t>(std::max(limits.iConnAddressMax, 1));
  result.descriptorReserve = static_cast<std::size_t>(std::max(limits.iFdReserve, 0));
  result.registerTimeOut = std::chrono::seconds(std::max(limits.iConnRegisterTimeOut, 1));
  return result;
}

TCommService::TCommService(std::uint16_t port, TPoster mainPoster, int ioThreads, TConnLimits limits)
    : FPort(port),
      FLimits(limits),
      FCrossTcpServer(std::make_unique<TEngine>(*this, std::move(mainPoster), ioThreads)) {}

TCommService::~TCommService() {
  try {
    FCrossTcpServer.reset();
  } catch (...) {
    // tearing down goes on regardless
  }
}

void TCommService::RegSocketProc(TReceiveProc onReceiveData, TConnectProc onConnect, TDisconnectProc onDisconnect) {
  FCrossTcpServer->SetHandlers(std::move(onReceiveData), std::move(onConnect), std::move(onDisconnect));
}

void TCommService::Start() {
  if (*FActive) return;
  try {
    FCrossTcpServer->Listen(FPort);
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.Start Err - {}", e.what()));
  }
}

void TCommService::Stop() {
  if (!*FActive) return;
  try {
    FCrossTcpServer->CloseAll();
    *FActive = false;
    LogSys(fmt::format("TCP端口[{}]关闭成功", FPort));
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.Stop Err - {}", e.what()));
  }
}

bool TCommService::RelayMessage(TLinkHandle handle, std::span<const std::uint8_t> data) {
  if (handle == 0 || data.empty()) return false;
  try {
    return FCrossTcpServer->Relay(handle, data);
  } catch (const std::exception& e) {
    LogSys(fmt::format("RelayMessage Err1 - {}", e.what()));
    return false;
  }
}

bool TCommService::KickOff(TLinkHandle handle) {
  if (handle == 0) return false;
  try {
    return FCrossTcpServer->Kick(handle);
  } catch (const std::exception& e) {
    LogSys(fmt::format("KickOff Err1 - {}", e.what()));
    return false;
  }
}

std::uint16_t TCommService::BoundPort() const { return FCrossTcpServer->BoundPort(); }

std::size_t TCommService::ConnectionCount() const { return FCrossTcpServer->Count(); }

void TCommService::CheckRegistrations() {
  try {
    FCrossTcpServer->SweepRegistrations();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.CheckRegistrations Err - {}", e.what()));
  }
}

}  // namespace vantrel
