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

bool TWSSender::SendWSData(std::stop_token stop) {
  std::size_t written = 0;
  std::vector<TQueuedText> taken;  // taken from the queue
  std::size_t takenWritten = 0;    // how many of `taken`, from the first, the link has written
  bool counted = false;            // takenWritten is in `written`
  try {
    fQueue.DropExpired();
    while (written < fMaxPerCycle && !stop.stop_requested()) {
      taken = fQueue.TakeOldest(std::min(kBatch, fMaxPerCycle - written), fBatchBytes);
      takenWritten = 0;
      counted = false;
      // Nothing to send in an empty text (never queued, but never stuck either).
      std::erase_if(taken, [](const TQueuedText& t) { return t.text.empty(); });
      if (taken.empty()) break;
      // The write runs without the queue's lock: producers go on queueing meanwhile. From here on
      // the written texts must never go back into the queue, whatever fails after.
      const bool tried = fLink.connected && fLink.connected();
      if (tried) Write(taken, takenWritten);
      written += takenWritten;
      counted = true;
      if (tried) {
        fBatchBytes = takenWritten < taken.size() ? std::max(kMinBatchBytes, fBatchBytes / 2)
                                                  : std::min(kMaxBatchBytes, fBatchBytes * 2);
      }
      if (takenWritten > 0) fHolding = false;
      for (std::size_t i = 0; i < takenWritten; ++i) {
        LogBusiness(fmt::format("[WS]发送数据 - 成功 - {} ", taken[i].text));
      }
      if (takenWritten < taken.size()) {
        if (!fHolding) {
          const std::string line = fmt::format("[WS]发送数据 - 失败 - {} ", taken[takenWritten].text);
          LogBusiness(line);
          WriteLog(GLogSys, TQLogLevel::llMessage, line);
          fHolding = true;
        }
        PutBackUnwritten(taken, takenWritten);
        break;
      }
      taken.clear();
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
  // Texts whose write did not report success are kept for the next step, at the head.
  try {
    const std::string first = takenWritten < taken.size() ? taken[takenWritten].text : std::string();
    LogBusiness(fmt::format("[WS]发送数据 - 异常 - {} - {} ", what, first));
    PutBackUnwritten(taken, takenWritten);
  } catch (...) {
    // Out of memory while logging or putting back: nothing more can be done in this step.
  }
  taken.clear();
  takenWritten = 0;
}

TWSCommThread::TWSCommThread(TWSSendQueue& queue, TWSLink link, bool paused, TClock& clock,
                             std::size_t maxPerCycle)
    : TCyclicThread("TWSCommThread", kCyclePause, paused, clock, TPace::AfterCycle, &queue.Queued()),
      fQueue(queue),
      fSender(queue, std::move(link), maxPerCycle) {
  Start();
}

TWSCommThread::~TWSCommThread() { Stop(); }

void TWSCommThread::Cycle(std::stop_token stop) { Step(stop); }

void TWSCommThread::Woken(std::stop_token stop) { Step(stop); }

void TWSCommThread::Step(std::stop_token stop) {
  if (fSender.SendWSData(stop) && fQueue.Count() > 0) fQueue.Queued().Notify();
}

}  // namespace vantrel
