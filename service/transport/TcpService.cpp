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
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/core/RunPara.h"
#include "service/core/ServiceLogs.h"
#include "service/core/os/SystemInfo.h"

#if __has_include(<netinet/tcp.h>)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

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

void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

// One accepted connection. Everything but the id and the peer is touched only on its strand.
class TConn final : public TConnection, public std::enable_shared_from_this<TConn> {
 public:
  TConn(TSocket socket, tcp::endpoint peer)
      : fSocket(std::move(socket)), fPeer(peer), fId(gNextLinkHandle.fetch_add(1) + 1) {}

  TLinkHandle LinkHandle() const override { return fId; }
  std::string PeerAddress() const override {
    const auto address = fPeer.address();
    return address.is_v6() && address.to_v6().is_v4_mapped()
               ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
               : address.to_string();
  }
  std::uint16_t PeerPort() const override { return fPeer.port(); }
  void Disconnect() override { fDropRequested = true; }

  // "[address:port] [SocketHandle:id]" for log lines.
  std::string Describe() const { return fmt::format("客户端[{}:{}] [SocketHandle:{}]", PeerAddress(), PeerPort(), fId); }

  TSocket fSocket;
  const tcp::endpoint fPeer;
  const TLinkHandle fId;
  std::atomic<std::size_t> fQueuedBytes{0};  // handed to RelayMessage, not yet written (any thread)
  std::vector<TBytes> fPending;   // sends waiting for the one in progress
  std::vector<TBytes> fWriting;   // the batch being written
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

}  // namespace

class TCommService::TEngine {
 public:
  TEngine(TCommService& owner, TPoster mainPoster, int ioThreads)
      : fOwner(owner), fLimits(owner.FLimits), fMainPoster(std::move(mainPoster)), fWork(asio::make_work_guard(fContext)) {
    if (ioThreads <= 0) ioThreads = static_cast<int>(2 * std::max(1U, std::thread::hardware_concurrency()) + 1);
    for (int i = 0; i < ioThreads; ++i) fThreads.emplace_back([this] { RunIoThread(); });
  }

  ~TEngine() {
    CloseAll();
    fWork.reset();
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
    auto v4 = std::make_shared<TListener>(asio::make_strand(fContext), port);
    bool ok = Open(v4->acceptor, tcp::endpoint(tcp::v4(), port), false, ec);
    std::shared_ptr<TListener> v6;
    if (ok) {
      const std::uint16_t bound = v4->acceptor.local_endpoint(ec).port();
      v6 = std::make_shared<TListener>(asio::make_strand(fContext), port);
      error_code ec6;
      if (!Open(v6->acceptor, tcp::endpoint(tcp::v6(), bound), true, ec6)) {
        // A machine without IPv6 listens on IPv4 alone; any other failure fails the listen.
        ok = ec6 == asio::error::address_family_not_supported;
        v6.reset();
      }
    }
    const auto handle = static_cast<unsigned long long>(v4->acceptor.is_open() ? v4->acceptor.native_handle() : 0);
    if (ok) {
      std::lock_guard lock(fAcceptorLock);
      fAcceptors.push_back(v4);
      if (v6) fAcceptors.push_back(v6);
      Accept(v4);
      if (v6) Accept(v6);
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
    for (const auto& conn : Snapshot()) {
      asio::dispatch(conn->fSocket.get_executor(), [this, conn] { Close(conn); });
    }
    std::unique_lock lock(fTableLock);
    fAllClosed.wait(lock, [this] { return fOpen == 0; });
  }

  bool Relay(TLinkHandle handle, std::span<const std::uint8_t> data) {
    auto conn = FindConn(handle);
    if (!conn) return false;
    const std::size_t size = data.size();
    const std::size_t queued = conn->fQueuedBytes.fetch_add(size) + size;
    if (queued > fLimits.outMaxBytes) {
      // The peer does not read what it is sent: the bytes are refused and the connection goes.
      conn->fQueuedBytes.fetch_sub(size);
      asio::post(conn->fSocket.get_executor(), [this, conn, queued] {
        if (conn->fClosed) return;
        LogSys(fmt::format("{}待发送数据{}字节超过上限{}KB-断开连接", conn->Describe(), queued, fLimits.outMaxBytes / 1024));
        Close(conn);
      });
      return false;
    }
    asio::post(conn->fSocket.get_executor(), [this, conn, bytes = TBytes(data.begin(), data.end())]() mutable {
      if (conn->fClosed) return;
      conn->fPending.push_back(std::move(bytes));
      if (conn->fWriting.empty()) WriteNext(conn);
    });
    return true;
  }

  bool Kick(TLinkHandle handle) {
    auto conn = FindConn(handle);
    if (!conn) return false;
    asio::post(conn->fSocket.get_executor(), [this, conn] {
      if (conn->fClosed) return;
      if (conn->fWriting.empty() && conn->fPending.empty()) {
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

  // An I/O thread: an exception that escapes a handler is logged and the thread runs on.
  void RunIoThread() {
    for (;;) {
      try {
        fContext.run();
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
    listener->acceptor.async_accept(asio::make_strand(fContext), [this, listener](error_code ec, TSocket socket) {
      if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
      if (!ec) {
        listener->failing = false;
        if (!fShuttingDown) Admit(std::move(socket));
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

  void Admit(TSocket socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    socket.non_blocking(true, ec);
    KeepAlive(socket);
    auto conn = std::make_shared<TConn>(std::move(socket), peer);
    {
      std::lock_guard lock(fTableLock);
      fTable.emplace(conn->fId, conn);
      ++fOpen;
    }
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
#if defined(TCP_KEEPCNT)
    const int probes = fLimits.keepAliveProbes;
    ::setsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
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

  void WriteNext(const std::shared_ptr<TConn>& conn) {
    conn->fWriting.swap(conn->fPending);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(conn->fWriting.size());
    std::size_t batch = 0;
    for (const TBytes& b : conn->fWriting) {
      buffers.emplace_back(asio::buffer(b));
      batch += b.size();
    }
    ArmWriteDeadline(conn);
    asio::async_write(conn->fSocket, buffers, [this, conn, batch](error_code ec, std::size_t) {
      conn->fWriting.clear();
      conn->fQueuedBytes.fetch_sub(batch);
      if (conn->fClosed) return;
      if (ec) return Close(conn);
      if (!conn->fPending.empty()) return WriteNext(conn);
      ++conn->fWriteSerial;  // nothing in flight: the deadline no longer applies
      conn->fWriteTimer->cancel();
      if (conn->fCloseAfterSend) Close(conn);
    });
  }

  // The write about to start must end within the write time-out (and by a graceful kick's
  // deadline); otherwise the peer is taken for stuck and the connection is dropped.
  void ArmWriteDeadline(const std::shared_ptr<TConn>& conn) {
    if (!conn->fWriteTimer) conn->fWriteTimer = std::make_unique<TTimer>(conn->fSocket.get_executor());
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
    error_code ec;
    conn->fSocket.shutdown(tcp::socket::shutdown_both, ec);
    conn->fSocket.close(ec);
    conn->fPending.clear();
    if (conn->fWriteTimer) conn->fWriteTimer->cancel();
    {
      std::lock_guard lock(fTableLock);
      fTable.erase(conn->fId);  // from here on, sends and kicks for it return false
    }
    if (fOnDisconnect) Raise("OnDisConnect", *conn, [&] { fOnDisconnect(fOwner, *conn); });
    bool none = false;
    {
      std::lock_guard lock(fTableLock);
      none = --fOpen == 0;
    }
    if (none) fAllClosed.notify_all();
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
  const TPoster fMainPoster;
  TReceiveProc fOnReceive;
  TConnectProc fOnConnect;
  TDisconnectProc fOnDisconnect;
  std::atomic<bool> fShuttingDown{false};

  asio::io_context fContext;
  asio::executor_work_guard<asio::io_context::executor_type> fWork;

  mutable std::mutex fAcceptorLock;  // the listener list (each listener is used on its strand)
  std::vector<std::shared_ptr<TListener>> fAcceptors;

  mutable std::mutex fTableLock;  // the connection table; a leaf lock
  std::condition_variable fAllClosed;
  std::unordered_map<TLinkHandle, std::shared_ptr<TConn>> fTable;
  std::size_t fOpen = 0;  // connections whose disconnected event has not yet run

  std::vector<std::thread> fThreads;  // last: they start once everything above exists
};

TConnLimits TConnLimits::FromRunPara(const TLimitPara& limits) {
  TConnLimits result;
  result.inMaxBytes = static_cast<std::size_t>(std::max(limits.iConnInMaxKB, 1)) * 1024;
  result.outMaxBytes = static_cast<std::size_t>(std::max(limits.iConnOutMaxKB, 1)) * 1024;
  result.writeTimeOut = std::chrono::seconds(std::max(limits.iConnWriteTimeOut, 1));
  result.keepAliveIdle = std::chrono::seconds(std::max(limits.iConnKeepAlive, 1));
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

}  // namespace vantrel
