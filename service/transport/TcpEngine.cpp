#include "service/transport/TcpEngine.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>

#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/os/SystemInfo.h"
#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

namespace tcp_detail {

void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }

}  // namespace tcp_detail

using namespace tcp_detail;

namespace {

// Reads one readable connection may do before the others get their turn (64 KiB each).
constexpr int kReadsPerTurn = 16;

// The address as peers are counted: an IPv4-mapped IPv6 address as its IPv4 address.
std::string AddressText(const asio::ip::address& address) {
  return address.is_v6() && address.to_v6().is_v4_mapped()
             ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
             : address.to_string();
}

}  // namespace

TCommService::TEngine::TEngine(TCommService& owner, TClock& clock, TPoster mainPoster, int ioThreads)
    : fOwner(owner),
      fLimits(owner.FLimits),
      fClock(clock),
      fMainPoster(std::move(mainPoster)),
      fIo(MakeIoContexts(ioThreads)),
      fSweepTimer(asio::make_strand(fIo.front()->context)) {
  for (const auto& io : fIo) fThreads.emplace_back([&context = io->context] { RunIoThread(context); });
}

TCommService::TEngine::~TEngine() {
  CloseAll();
  for (const auto& io : fIo) io->work.reset();
  for (auto& t : fThreads) t.join();  // returns once every handler has run
}

void TCommService::TEngine::SetHandlers(TReceiveProc r, TConnectProc c, TDisconnectProc d) {
  fOnReceive = std::move(r);
  fOnConnect = std::move(c);
  fOnDisconnect = std::move(d);
}

std::shared_ptr<TCommService::TEngine::TListener> TCommService::TEngine::MakeListener(std::uint16_t port) {
  return std::make_shared<TListener>(
      asio::make_strand(fIo.front()->context), port, fLimits.acceptRetry, [this] { return NextStrand(); },
      [this](TSocket socket, std::uint16_t at) {
        if (!fShuttingDown) Admit(std::move(socket), at);
      });
}

void TCommService::TEngine::Listen(std::uint16_t port) {
  fShuttingDown = false;
  error_code ec;
  auto v4 = MakeListener(port);
  bool ok = v4->Open(tcp::endpoint(tcp::v4(), port), false, ec);
  std::shared_ptr<TListener> v6;
  if (ok) {
    const std::uint16_t bound = v4->acceptor.local_endpoint(ec).port();
    v6 = MakeListener(port);
    error_code ec6;
    if (!v6->Open(tcp::endpoint(tcp::v6(), bound), true, ec6)) {
      // A machine without IPv6 listens on IPv4 alone; any other failure fails the listen.
      ok = ec6 == asio::error::address_family_not_supported;
      v6.reset();
    }
  }
  const auto handle = v4->acceptor.is_open() ? static_cast<unsigned long long>(v4->acceptor.native_handle()) : 0ULL;
  if (ok) {
    TLockGuard lock(fAcceptorLock);
    fAcceptors.push_back(v4);
    if (v6) fAcceptors.push_back(v6);
    v4->Accept();
    if (v6) v6->Accept();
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

std::uint16_t TCommService::TEngine::BoundPort() const {
  TLockGuard lock(fAcceptorLock);
  if (fAcceptors.empty()) return 0;
  error_code ec;
  return fAcceptors.front()->acceptor.local_endpoint(ec).port();
}

void TCommService::TEngine::CloseAll() {
  fShuttingDown = true;
  std::vector<std::shared_ptr<TListener>> listeners;
  {
    TLockGuard lock(fAcceptorLock);
    listeners.swap(fAcceptors);
  }
  for (const auto& listener : listeners) {
    // A listener is used on its strand only: close it there and wait. Accept or retry handlers
    // still queued hold their own share of it and find it closed.
    std::promise<void> closed;
    asio::dispatch(listener->acceptor.get_executor(), [&] {
      listener->Close();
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
  TLockGuard lock(fTableLock);
  fAllClosed.Wait(fTableLock, [this]() REQUIRES(fTableLock) { return fOpen == 0; });
}

bool TCommService::TEngine::Relay(TLinkHandle handle, std::span<const std::uint8_t> data) {
  auto conn = FindConn(handle);
  return conn && conn->Send(data);
}

bool TCommService::TEngine::Kick(TLinkHandle handle) {
  auto conn = FindConn(handle);
  if (!conn) return false;
  conn->Kick();
  return true;
}

std::size_t TCommService::TEngine::Count() const {
  TLockGuard lock(fTableLock);
  return fTable.size();
}

void TCommService::TEngine::SweepRegistrations() {
  const TClock::SteadyTime now = fClock.Steady();
  std::vector<std::shared_ptr<TConn>> late;
  {
    TLockGuard lock(fTableLock);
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

void TCommService::TEngine::ToMain(std::function<void()> procedure) {
  if (fMainPoster) {
    fMainPoster(std::move(procedure));
  } else {
    procedure();
  }
}

// An I/O thread runs its own context: an exception that escapes a handler is logged and the
// thread runs on.
void TCommService::TEngine::RunIoThread(asio::io_context& context) {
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

template <typename TEvent>
void TCommService::TEngine::Raise(const char* name, const TConn& conn, TEvent&& event) noexcept {
  try {
    event();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.{} Err - {} - {}", name, conn.Describe(), e.what()));
  } catch (...) {
    LogSys(fmt::format("TCommService.{} Err - {} - unknown error", name, conn.Describe()));
  }
}

void TCommService::TEngine::Admit(TSocket socket, std::uint16_t port) {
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
    TLockGuard lock(fTableLock);
    if (fAdmission.Decide(fTable.size(), address, peer.port(), fd, port, refusedLine) == TRefusal::None) {
      conn = std::make_shared<TConn>(std::move(socket), peer, address, fClock.Steady(), *this, fLimits);
      fTable.emplace(conn->fId, conn);
      fUnregistered.emplace(conn->fAcceptedAt, conn->fId);
      ++fOpen;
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
void TCommService::TEngine::KeepAlive(TSocket& socket) {
  const auto handle = static_cast<std::intptr_t>(socket.native_handle());
  os::SetTcpKeepAlive(handle, static_cast<int>(fLimits.keepAliveIdle.count()),
                      static_cast<int>(fLimits.keepAliveInterval.count()));
  os::SetTcpKeepAliveProbes(handle, fLimits.keepAliveProbes);
}

// Idle connections hold no read buffer: the bytes are read into a per-thread buffer once the
// socket is readable. A fast peer gets a bounded number of reads before the others' turn.
void TCommService::TEngine::WaitReadable(const std::shared_ptr<TConn>& conn) {
  conn->fSocket.async_wait(tcp::socket::wait_read, [this, conn](error_code ec) {
    if (conn->fClosed) return;
    if (ec) return Close(conn);
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      const std::size_t n = conn->fSocket.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return Close(conn);  // end of stream or an error
      if (fOnReceive) {
        Raise("OnReceiveData", *conn, [&] { fOnReceive(fOwner, *conn, buffer.data(), static_cast<std::int32_t>(n)); });
      }
      if (conn->fClosed) return;
      if (conn->fDropRequested) return Close(conn);  // the handler dropped it
      if (n < buffer.size()) break;
    }
    WaitReadable(conn);
  });
}

// On the connection's strand: closes it once and raises its disconnected event.
void TCommService::TEngine::Close(const std::shared_ptr<TConn>& conn) {
  if (conn->fClosed) return;
  conn->fClosed = true;
  conn->CloseSocket();
  {
    TLockGuard lock(fTableLock);
    fTable.erase(conn->fId);  // from here on, sends and kicks for it return false
    if (!conn->fRegistered) fUnregistered.erase({conn->fAcceptedAt, conn->fId});
    fAdmission.Released(conn->fAddress);
  }
  if (fOnDisconnect) Raise("OnDisConnect", *conn, [&] { fOnDisconnect(fOwner, *conn); });
  bool none = false;
  {
    TLockGuard lock(fTableLock);
    none = --fOpen == 0;
  }
  if (none) fAllClosed.NotifyAll();
}

void TCommService::TEngine::NoteRegistered(const TConn& conn) {
  TLockGuard lock(fTableLock);
  fUnregistered.erase({conn.fAcceptedAt, conn.fId});
}

// The registration sweep: every registerSweep while listening, on the timer's strand.
void TCommService::TEngine::ArmSweep() {
  fSweepTimer.expires_after(fLimits.registerSweep);  // a wait still pending ends as aborted
  fSweepTimer.async_wait([this](error_code ec) {
    if (ec || fShuttingDown) return;
    SweepRegistrations();
    ArmSweep();
  });
}

std::shared_ptr<TCommService::TEngine::TConn> TCommService::TEngine::FindConn(TLinkHandle handle) {
  TLockGuard lock(fTableLock);
  const auto it = fTable.find(handle);
  return it == fTable.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TCommService::TEngine::TConn>> TCommService::TEngine::Snapshot() {
  TLockGuard lock(fTableLock);
  std::vector<std::shared_ptr<TConn>> all;
  all.reserve(fTable.size());
  for (const auto& [id, conn] : fTable) all.push_back(conn);
  return all;
}

std::vector<std::unique_ptr<TCommService::TEngine::TIoContext>> TCommService::TEngine::MakeIoContexts(int ioThreads) {
  if (ioThreads <= 0) ioThreads = static_cast<int>(2 * std::max(1U, std::thread::hardware_concurrency()) + 1);
  std::vector<std::unique_ptr<TIoContext>> contexts;
  for (int i = 0; i < ioThreads; ++i) contexts.push_back(std::make_unique<TIoContext>());
  return contexts;
}

TStrand TCommService::TEngine::NextStrand() {
  return asio::make_strand(fIo[fNextIo.fetch_add(1) % fIo.size()]->context);
}

}  // namespace vantrel
