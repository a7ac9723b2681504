#include "service/platform/SendWorker.h"

#include <exception>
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
  std::optional<TQueuedText> current;  // taken from the queue and not yet written
  try {
    fQueue.DropExpired();
    while (written < fMaxPerCycle && !stop.stop_requested()) {
      current = fQueue.TakeOldest();
      if (!current) break;
      if (current->text.empty()) continue;  // nothing to send (never queued, but never stuck either)
      // The write runs without the queue's lock: producers go on queueing meanwhile.
      const bool ok = fLink.connected && fLink.connected() && fLink.write && fLink.write(current->text);
      if (!ok) {
        if (!fHolding) {
          const std::string line = fmt::format("[WS]发送数据 - 失败 - {} ", current->text);
          LogBusiness(line);
          WriteLog(GLogSys, TQLogLevel::llMessage, line);
          fHolding = true;
        }
        fQueue.PutBack(std::move(*current));
        current.reset();
        break;
      }
      // Written: from here on the text must never go back into the queue.
      const std::string sent = std::move(current->text);
      current.reset();
      fHolding = false;
      ++written;
      LogBusiness(fmt::format("[WS]发送数据 - 成功 - {} ", sent));
    }
  } catch (const std::exception& e) {
    LogFailure(e.what(), current);
  } catch (...) {
    LogFailure("unknown error", current);
  }
  return written > 0;
}

void TWSSender::LogFailure(const char* what, std::optional<TQueuedText>& current) {
  // A text whose write did not report success is kept for the next step, at the head.
  try {
    LogBusiness(fmt::format("[WS]发送数据 - 异常 - {} - {} ", what, current ? current->text : std::string()));
    if (current) fQueue.PutBack(std::move(*current));
  } catch (...) {
    // Out of memory while logging or putting back: nothing more can be done in this step.
  }
  current.reset();
}

TWSCommThread::TWSCommThread(TWSSendQueue& queue, TWSLink link, bool paused, TClock& clock,
                             std::size_t maxPerCycle)
    : TCyclicThread("TWSCommThread", kCyclePause, paused, clock), fSender(queue, std::move(link), maxPerCycle) {
  Start();
}

TWSCommThread::~TWSCommThread() { Stop(); }

void TWSCommThread::Cycle(std::stop_token stop) { fSender.SendWSData(stop); }

}  // namespace vantrel
