#include "service/workers/SendWorker.h"

#include <exception>
#include <algorithm>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/outbound/SendQueue.h"

namespace vantrel {

namespace {

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

TWSSender::TWSSender(TWSSendQueue& queue, TWSLink link, std::size_t maxPerCycle)
    : fQueue(queue), fLink(std::move(link)), fMaxPerCycle(maxPerCycle == 0 ? 1 : maxPerCycle) {}

std::vector<TQueuedText> TWSSender::TakeBatch(std::size_t maxCount) {
  std::vector<TQueuedText> taken = fQueue.TakeOldest(std::min(kBatch, maxCount), fBatchBytes);
  // Nothing to send in an empty text (never queued, but never stuck either).
  std::erase_if(taken, [](const TQueuedText& t) { return t.text.empty(); });
  return taken;
}

bool TWSSender::Written(std::vector<TQueuedText>& taken, std::size_t written, bool tried) {
  // From here on the written texts must never go back into the queue, whatever fails after.
  if (tried) {
    fBatchBytes = written < taken.size() ? std::max(kMinBatchBytes, fBatchBytes / 2)
                                         : std::min(kMaxBatchBytes, fBatchBytes * 2);
  }
  if (written > 0) fHolding = false;
  for (std::size_t i = 0; i < written; ++i) {
    LogBusiness(fmt::format("[WS]发送数据 - 成功 - {} ", taken[i].text));
  }
  if (written < taken.size()) {
    if (!fHolding) {
      const std::string line = fmt::format("[WS]发送数据 - 失败 - {} ", taken[written].text);
      LogBusiness(line);
      WriteLog(GLogSys, TQLogLevel::llMessage, line);
      fHolding = true;
    }
    PutBackUnwritten(taken, written);
    return false;
  }
  taken.clear();
  return true;
}

bool TWSSender::SendWSData(std::stop_token stop) {
  std::size_t written = 0;
  std::vector<TQueuedText> taken;  // taken from the queue
  std::size_t takenWritten = 0;    // how many of `taken`, from the first, the link has written
  bool counted = false;            // takenWritten is in `written`
  try {
    fQueue.DropExpired();
    while (written < fMaxPerCycle && !stop.stop_requested()) {
      taken = TakeBatch(fMaxPerCycle - written);
      takenWritten = 0;
      counted = false;
      if (taken.empty()) break;
      // The write runs without the queue's lock: producers go on queueing meanwhile.
      const bool tried = fLink.connected && fLink.connected();
      if (tried) Write(taken, takenWritten);
      written += takenWritten;
      counted = true;
      if (!Written(taken, takenWritten, tried)) break;
      takenWritten = 0;
    }
  } catch (const std::exception& e) {
    if (!counted) written += takenWritten;
    LogFailure(e.what(), taken, takenWritten);
  } catch (...) {
    if (!counted) written += takenWritten;
    LogFailure("unknown error", taken, takenWritten);
  }
  return written > 0;
}

void TWSSender::PutBackUnwritten(std::vector<TQueuedText>& taken, std::size_t& takenWritten) {
  // Dropping the written ones first moves strings only, which cannot fail.
  taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(takenWritten));
  takenWritten = 0;
  if (!taken.empty()) fQueue.PutBack(std::move(taken));
  taken.clear();
}

void TWSSender::Write(std::vector<TQueuedText>& texts, std::size_t& done) {
  if (fLink.writeBatch) {
    std::vector<std::string> batch;
    batch.reserve(texts.size());  // the one allocation that can fail comes before any text moves
    for (TQueuedText& t : texts) batch.push_back(std::move(t.text));
    // Moves cannot fail: the texts are back in place however the write ends.
    struct TGiveBack {
      std::vector<TQueuedText>& texts;
      std::vector<std::string>& batch;
      ~TGiveBack() {
        for (std::size_t i = 0; i < batch.size(); ++i) texts[i].text = std::move(batch[i]);
      }
    } giveBack{texts, batch};
    done = std::min(fLink.writeBatch(batch), texts.size());
    return;
  }
  // One at a time: `done` counts each text as it is written, so a write that throws leaves the
  // count of those before it true.
  while (done < texts.size() && fLink.write && fLink.write(texts[done].text)) ++done;
}

void TWSSender::LogFailure(const char* what, std::vector<TQueuedText>& taken, std::size_t& takenWritten) {
  // Texts whose write did not report success are kept for the next step, at the head. Called from
  // a catch: what fails here (out of memory while logging or putting back) goes on to the guard
  // of the thread, which writes its line; nothing more can be done in this step.
  const std::string first = takenWritten < taken.size() ? taken[takenWritten].text : std::string();
  LogBusiness(fmt::format("[WS]发送数据 - 异常 - {} - {} ", what, first));
  PutBackUnwritten(taken, takenWritten);
  taken.clear();
  takenWritten = 0;
}

TWSSendPump::TWSSendPump(TWSSendQueue& queue, TWSLink link) : fSender(queue, std::move(link)) {}

void TWSSendPump::Wake() {
  if (fStopped || fPosted.exchange(true)) return;
  fSender.Link().post([self = shared_from_this()] {
    self->fPosted = false;
    self->Pump();
  });
}

bool TWSSendPump::Stop(std::chrono::milliseconds wait) {
  fStopped = true;
  TLockGuard lock(fWritingLock);
  return fWritingEnded.WaitFor(fWritingLock, wait, [this]() REQUIRES(fWritingLock) { return !fWriting; });
}

void TWSSendPump::SetWriting(bool writing) {
  {
    TLockGuard lock(fWritingLock);
    fWriting = writing;
  }
  if (!writing) fWritingEnded.NotifyAll();
}

void TWSSendPump::Pump() {
  if (fStopped) return;
  {
    TLockGuard lock(fWritingLock);
    if (fWriting) return;  // the batch being written starts the next when it ends
  }
  std::vector<TQueuedText> taken;
  try {
    fSender.Queue().DropExpired();
    taken = fSender.TakeBatch();
    if (taken.empty()) return;
    const TWSLink& link = fSender.Link();
    if (!(link.connected && link.connected())) {
      fSender.Written(taken, 0, false);
      return;
    }
    std::vector<std::string> texts;
    texts.reserve(taken.size());
    for (const TQueuedText& t : taken) texts.push_back(t.text);
    SetWriting(true);
    auto held = std::make_shared<std::vector<TQueuedText>>(std::move(taken));
    link.writeAsync(std::move(texts), [self = shared_from_this(), held](std::size_t written) {
      self->Done(std::move(*held), written);
    });
  } catch (const std::exception& e) {
    SetWriting(false);
    std::size_t none = 0;
    fSender.LogFailure(e.what(), taken, none);
  }
}

void TWSSendPump::Done(std::vector<TQueuedText> taken, std::size_t written) {
  written = std::min(written, taken.size());
  bool all = false;
  try {
    all = fSender.Written(taken, written, true);  // the rest, if any, waits for the next wake
  } catch (const std::exception& e) {
    fSender.LogFailure(e.what(), taken, written);
  }
  // Only now: a Stop waiting for this batch finds what it did not write back in the queue.
  SetWriting(false);
  if (all) Pump();
}

TWSCommThread::TWSCommThread(TWSSendQueue& queue, TWSLink link, bool paused, TClock& clock,
                             std::size_t maxPerCycle)
    : TCyclicThread("TWSCommThread", kCyclePause, paused, clock, TPace::AfterCycle,
                    link.post && link.writeAsync ? nullptr : &queue.Queued()),
      fQueue(queue),
      fSender(queue, link, maxPerCycle) {
  if (link.post && link.writeAsync) {
    fPump = std::make_shared<TWSSendPump>(queue, std::move(link));
    queue.SetConsumer([pump = fPump] { pump->Wake(); });
    fPump->Wake();  // what waits already (kept from the last run) leaves once the link is up
  }
  Start();
}

TWSCommThread::~TWSCommThread() {
  Stop();
  if (fPump) {
    fQueue.SetConsumer(nullptr);
    if (!fPump->Stop(kStopWait)) {
      WriteLog(GLogSys, TQLogLevel::llMessage, "TWSCommThread.Stop Err - the batch being written did not end in time");
    }
  }
}

void TWSCommThread::Cycle(std::stop_token stop) { Step(stop); }

void TWSCommThread::Woken(std::stop_token stop) { Step(stop); }

void TWSCommThread::Step(std::stop_token stop) {
  if (fPump) {
    // The hold's age bound, and the retry of what a failed write left at the head.
    fQueue.DropExpired();
    fPump->Wake();
    return;
  }
  if (fSender.SendWSData(stop) && fQueue.Count() > 0) fQueue.Queued().Notify();
}

}  // namespace vantrel
