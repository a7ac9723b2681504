#include "service/platform/WebSocketClient.h"

#include <utility>  // Boost 1.74's awaitable needs std::exchange declared first

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include <fmt/format.h>

#include "service/core/Guard.h"
#include "service/core/Utilities.h"
#include "service/platform/WebSocketClientImpl.h"
#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using wsclient::LogSys;
using wsclient::LogWS;
using wsclient::TWsUrl;

namespace wsclient {

std::optional<TWsUrl> ParseWsUrl(const std::string& url) {
  TWsUrl u;
  std::string_view rest(url);
  if (rest.starts_with("wss://")) {
    u.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {  // [IPv6]:port
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    u.port = authority.starts_with(":") ? std::string(authority.substr(1)) : "";
  } else {
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    u.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (u.host.empty()) return std::nullopt;
  return u;
}

void LogException(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    LogWS(fmt::format("WSException - Err [{}]", failure.what()));
  } catch (...) {
    LogWS("WSException - Err [unknown exception]");
  }
}

}  // namespace wsclient

using wsclient::ParseWsUrl;

TWebSocket::TImpl::TImpl(TWebSocket& owner, TOptions options, TClock& clock)
    : fOwner(owner),
      fOptions(std::move(options)),
      fClock(clock),
      fWork(asio::make_work_guard(fIo)),
      fWatchdog(fIo),
      fThread([this] {
        const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
        RunThread();
      }) {}

// The client's thread: a handler that throws is logged and the loop goes on, so one bad moment
// never ends the process. It returns once the io_context is stopped (or runs out of work).
void TWebSocket::TImpl::RunThread() {
  for (;;) {
    try {
      fIo.run();
      return;
    } catch (...) {
      wsclient::LogException(std::current_exception());
    }
  }
}

TWebSocket::TImpl::~TImpl() {
  asio::post(fIo, [this] {
    fActive = false;
    fWatchdog.cancel();
    if (fClose) fClose();
  });
  fWork.reset();
  // Closing ends every coroutine; give them the write time-out at most, then stop hard.
  const auto deadline = std::chrono::steady_clock::now() + fOptions.timeout;
  while (!fIo.stopped() && fRunning.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fIo.stop();
  fThread.join();
}

void TWebSocket::TImpl::Activate() {
  asio::post(fIo, [this] {
    fActive = true;
    if (fRunning) {
      // Started again while the loop still winds down or waits: connect at once, not at the
      // next watchdog run.
      fReconnectNow = true;
      fWatchdog.cancel();
      return;
    }
    Spawn();
  });
}

void TWebSocket::TImpl::Spawn() {
  fRunning = true;
  asio::co_spawn(fIo, Run(), [this](std::exception_ptr e) {
    if (!e) return;
    // The loop itself failed: log it and start it again after the watchdog period, as after a
    // lost connection (Stop cancels the wait).
    wsclient::LogException(e);
    fRunning = false;
    if (!fActive) return;
    fWatchdog.expires_after(fOptions.watchdog);
    fWatchdog.async_wait([this](const boost::system::error_code&) {
      if (fActive && !fRunning) Spawn();
    });
  });
}

void TWebSocket::TImpl::Deactivate() {
  asio::post(fIo, [this] {
    fActive = false;
    fWatchdog.cancel();
    if (fClose) fClose();
  });
}

void TWebSocket::TImpl::Post(std::function<void()> job) { asio::post(fIo, std::move(job)); }

struct TWebSocket::TImpl::TBatch {
  TBatch(asio::io_context& io, std::size_t n, std::function<void(std::size_t)> whenDone)
      : ok(n, false), left(n), done(std::move(whenDone)), timer(io) {}
  std::vector<bool> ok;  // each text's outcome
  std::size_t left;      // outcomes still to come
  std::function<void(std::size_t)> done;
  asio::steady_timer timer;  // the write time-out, then the wait for the outcomes after it
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool issuing = true;   // WriteAsync still runs: `done` is posted rather than called
  bool timedOut = false;
  bool ended = false;
};

void TWebSocket::TImpl::WriteAsync(std::vector<std::string> texts, std::function<void(std::size_t)> done) {
  if (texts.empty() || texts.front().empty()) {
    asio::post(fIo, [done = std::move(done)] { done(0); });
    return;
  }
  if (!fWrite || !fOwner.fWSConnected) {
    LogWS(fmt::format("WS_WriteData 发送 Fail - fWSConnected 为False msg:{}", texts.front()));
    asio::post(fIo, [done = std::move(done)] { done(0); });
    return;
  }
  auto batch = std::make_shared<TBatch>(fIo, texts.size(), std::move(done));
  batch->timer.expires_after(fOptions.timeout);
  batch->timer.async_wait([this, batch](const boost::system::error_code& ec) {
    if (!ec && !batch->ended) BatchTimedOut(batch);
  });
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto one = [this, batch, i](bool ok) {
      batch->ok[i] = ok;
      if (--batch->left == 0) BatchEnded(batch);
    };
    if (!fWrite) {  // the connection ended while the batch was handed over
      one(false);
      continue;
    }
    fWrite(std::move(texts[i]), std::move(one), batch->cancel);
  }
  batch->issuing = false;
}

void TWebSocket::TImpl::BatchTimedOut(const std::shared_ptr<TBatch>& batch) {
  // The platform does not take the batch in time. What was written stays written: the texts not
  // yet started are given up, and the connection is closed and made again, which ends the one
  // being written (a frame cut short is no message to the platform). Their outcomes follow at
  // once; the wait for them is bounded all the same.
  batch->timedOut = true;
  batch->cancel->store(true);
  Deactivate();
  Activate();
  batch->timer.expires_after(fOptions.timeout);
  batch->timer.async_wait([this, batch](const boost::system::error_code& ec) {
    if (!ec) BatchEnded(batch);
  });
}

void TWebSocket::TImpl::BatchEnded(const std::shared_ptr<TBatch>& batch) {
  if (std::exchange(batch->ended, true)) return;
  batch->timer.cancel();
  std::size_t written = 0;
  while (written < batch->ok.size() && batch->ok[written]) ++written;
  if (batch->timedOut) {
    LogSys(fmt::format("WS-发送信息 Err - write timed out, {} of {} texts written", written, batch->ok.size()));
  } else if (written < batch->ok.size()) {
    LogSys("WS-发送信息 Err - the connection closed before the text was written");
  }
  if (written > 0) fOwner.fLastSendTime = NowDateTime(fClock);
  if (batch->issuing) {
    asio::post(fIo, [done = std::move(batch->done), written] { done(written); });
  } else {
    batch->done(written);
  }
}

awaitable<void> TWebSocket::TImpl::Run() {
  while (fActive) {
    co_await Connect();
    if (!fActive) break;
    if (!fReconnectNow) {
      fWatchdog.expires_after(fOptions.watchdog);
      boost::system::error_code ec;
      co_await fWatchdog.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!fActive) break;
    }
    if (std::exchange(fReconnectNow, false)) continue;
    LogWS("WS-看门狗运行");
  }
  fRunning = false;
}

awaitable<void> TWebSocket::TImpl::Connect() {
  const auto url = ParseWsUrl(fOptions.url);
  if (!url) {
    LogSys(fmt::format("TWebSocket.WSInitialize Err - not a ws:// or wss:// URL: {}", RedactUrl(fOptions.url)));
    if (fOptions.onFailure) fOptions.onFailure("not a ws:// or wss:// URL");
    co_return;
  }
  try {
    co_await Serve(*url);
  } catch (const std::exception& e) {
    LogWS(fmt::format("WSError - Err[{}]", e.what()));
    if (fOptions.onFailure) fOptions.onFailure(e.what());
  } catch (...) {
    wsclient::LogException(std::current_exception());
  }
}

TWebSocket::TWebSocket(TOptions options, TClock& clock)
    : fUrl(options.url),
      fPlat_SN(options.platSN),
      fConnectionData(fmt::format(R"({{"action":"10002","preposeCode":"{}"}})", options.platSN)),
      fHeartBeatData(fmt::format(R"({{"action":"10003","preposeCode":"{}"}})", options.platSN)) {
  ContractDone("TWebSocket.WSInitialize", [&] { fImpl = std::make_unique<TImpl>(*this, std::move(options), clock); });
}

TWebSocket::~TWebSocket() {
  ContractDone("TWebSocket.WSUnInitialize", [&] { fImpl.reset(); });
}

void TWebSocket::Start() {
  ContractDone("TWebSocket.Start", [&] {
    TLockGuard lock(fLockObject);
    fByHand = false;
    if (fImpl) fImpl->Activate();
  });
}

void TWebSocket::Stop() {
  ContractDone("TWebSocket.Stop", [&] {
    TLockGuard lock(fLockObject);
    fByHand = true;
    if (fImpl) fImpl->Deactivate();
  });
}

bool TWebSocket::WS_WriteData(const std::string& AMsg) {
  if (AMsg.empty()) return false;
  return WS_WriteBatch(std::span<const std::string>(&AMsg, 1)) == 1;
}

void TWebSocket::Post(std::function<void()> job) {
  ContractDone("TWebSocket.Post", [&] {
    if (fImpl) fImpl->Post(std::move(job));
  });
}

void TWebSocket::WriteAsync(std::vector<std::string> texts, std::function<void(std::size_t)> done) {
  // Not guarded here: what throws (out of memory) goes back to the send pump, which puts the batch
  // back and writes its line; `done` is then not called.
  fImpl->WriteAsync(std::move(texts), std::move(done));
}

std::size_t TWebSocket::WS_WriteBatch(std::span<const std::string> texts) {
  return Contract("WS-发送信息", std::size_t{0}, [&]() -> std::size_t {
    TLockGuard lock(fLockObject);
    if (texts.empty() || texts.front().empty()) return 0;
    if (!fImpl) {
      LogWS(fmt::format("WS_WriteData 发送 Fail - fSgcWebSocketClient不存在 msg:{}", texts.front()));
      return 0;
    }
    if (!fWSConnected) {
      LogWS(fmt::format("WS_WriteData 发送 Fail - fWSConnected 为False msg:{}", texts.front()));
      return 0;
    }
    // The count, given on the client's thread and read here, under its lock.
    struct TOutcome {
      TMutex lock;
      TCondition known;
      std::optional<std::size_t> written GUARDED_BY(lock);
    };
    auto outcome = std::make_shared<TOutcome>();
    std::vector<std::string> copies(texts.begin(), texts.end());
    fImpl->Post([impl = fImpl.get(), outcome, copies = std::move(copies)]() mutable {
      impl->WriteAsync(std::move(copies), [outcome](std::size_t written) {
        TLockGuard guard(outcome->lock);
        outcome->written = written;
        outcome->known.NotifyAll();
      });
    });
    // The client's thread gives the count within twice the write time-out (the time-out, then the
    // wait for the text being written); one second more for a thread busy with something else.
    TLockGuard waitLock(outcome->lock);
    outcome->known.WaitFor(outcome->lock, 2 * fImpl->Timeout() + std::chrono::seconds(1),
                           [&outcome]() REQUIRES(outcome->lock) { return outcome->written.has_value(); });
    return outcome->written.value_or(0);
  });
}

}  // namespace vantrel
