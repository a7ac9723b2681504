#include "service/platform/SendWorker.h"

#include <exception>
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/platform/SendQueue.h"

namespace vantrel {

namespace {

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

}  // namespace

TWSSender::TWSSender(TWSSendQueue& queue, TWSLink link, std::size_t maxPerCycle)
    : fQueue(queue), fLink(std::move(link)), fMaxPerCycle(maxPerCycle == 0 ? 1 : maxPerCycle) {}

bool TWSSender::SendWSData(std::stop_token stop) {
  std::size_t written = 0;
  std::vector<TQueuedText> taken;  // taken from the queue and not yet written
  try {
    fQueue.DropExpired();
    while (written < fMaxPerCycle && !stop.stop_requested()) {
      taken = fQueue.TakeOldest(std::min(kBatch, fMaxPerCycle - written));
      // Nothing to send in an empty text (never queued, but never stuck either).
      std::erase_if(taken, [](const TQueuedText& t) { return t.text.empty(); });
      if (taken.empty()) break;
      // The write runs without the queue's lock: producers go on queueing meanwhile.
      const std::size_t done = (fLink.connected && fLink.connected()) ? Write(taken) : 0;
      // Written: from here on those texts must never go back into the queue.
      std::vector<std::string> sent;
      sent.reserve(done);
      for (std::size_t i = 0; i < done; ++i) sent.push_back(std::move(taken[i].text));
      taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(done));
      written += done;
      if (done > 0) fHolding = false;
      for (const std::string& text : sent) LogBusiness(fmt::format("[WS]发送数据 - 成功 - {} ", text));
      if (!taken.empty()) {
        if (!fHolding) {
          const std::string line = fmt::format("[WS]发送数据 - 失败 - {} ", taken.front().text);
          LogBusiness(line);
          WriteLog(GLogSys, TQLogLevel::llMessage, line);
          fHolding = true;
        }
        fQueue.PutBack(std::move(taken));
        taken.clear();
        break;
      }
    }
  } catch (const std::exception& e) {
    LogFailure(e.what(), taken);
  } catch (...) {
    LogFailure("unknown error", taken);
  }
  return written > 0;
}

std::size_t TWSSender::Write(const std::vector<TQueuedText>& texts) {
  if (fLink.writeBatch) {
    std::vector<std::string> batch;
    batch.reserve(texts.size());
    for (const TQueuedText& t : texts) batch.push_back(t.text);
    return std::min(fLink.writeBatch(batch), texts.size());
  }
  std::size_t done = 0;
  while (done < texts.size() && fLink.write && fLink.write(texts[done].text)) ++done;
  return done;
}

void TWSSender::LogFailure(const char* what, std::vector<TQueuedText>& taken) {
  // Texts whose write did not report success are kept for the next step, at the head.
  try {
    LogBusiness(fmt::format("[WS]发送数据 - 异常 - {} - {} ", what, taken.empty() ? std::string() : taken.front().text));
    if (!taken.empty()) fQueue.PutBack(std::move(taken));
  } catch (...) {
    // Out of memory while logging or putting back: nothing more can be done in this step.
  }
  taken.clear();
}

TWSCommThread::TWSCommThread(TWSSendQueue& queue, TWSLink link, bool paused, TClock& clock,
                             std::size_t maxPerCycle)
    : TCyclicThread("TWSCommThread", kCyclePause, paused, clock), fSender(queue, std::move(link), maxPerCycle) {
  Start();
}

TWSCommThread::~TWSCommThread() { Stop(); }

void TWSCommThread::Cycle(std::stop_token stop) { fSender.SendWSData(stop); }

}  // namespace vantrel
