#include "service/links/CmdQueue.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"

namespace vantrel {

namespace {

constexpr double kMsPerDayD = static_cast<double>(kMsPerDay);

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The bytes a command took from its port's budget, given back when it leaves scope unless kept.
class TBudgetHold {
 public:
  TBudgetHold(TQueueBudget* budget, std::size_t bytes) noexcept : fBudget(budget), fBytes(bytes) {}
  ~TBudgetHold() {
    if (fBudget != nullptr) fBudget->Give(fBytes);
  }
  TBudgetHold(const TBudgetHold&) = delete;
  TBudgetHold& operator=(const TBudgetHold&) = delete;
  void Keep() noexcept { fBudget = nullptr; }

 private:
  TQueueBudget* fBudget;
  std::size_t fBytes;
};

}  // namespace

TCmdQueue::TCmdQueue(TClock& clock, std::uint8_t reTrySendCount, TQueueBounds bounds)
    : fClock(clock),
      fMaxQueued(std::max<std::size_t>(bounds.maxCount, 1)),
      fMaxQueuedBytes(std::max<std::size_t>(bounds.maxBytes, 1)),
      FReTrySendCount(reTrySendCount) {}

TCmdQueue::~TCmdQueue() {
  if (fBudget) fBudget->Give(fBytes);
}

void TCmdQueue::Left(const TCommand& command) noexcept {
  fBytes -= command.bytes;
  if (fBudget) fBudget->Give(command.bytes);
}

void TCmdQueue::LogFull(TFull full, std::size_t bound, const TCommand& command) {
  std::string line;
  switch (full) {
    case TFull::Count:
      line = fmt::format("TCmdQueue.CmdAdd - 队列已满[{}] - 拒绝 编号[{}]", bound, command.action);
      break;
    case TFull::Bytes:
      line = fmt::format("TCmdQueue.CmdAdd - 队列已满[{}字节] - 拒绝 编号[{}] 指令[{}字节]", bound, command.action,
                         command.bytes);
      break;
    case TFull::Port:
      line = fmt::format("TCmdQueue.CmdAdd - 端口队列已满[{}字节] - 拒绝 编号[{}] 指令[{}字节]", bound, command.action,
                         command.bytes);
      break;
    case TFull::No:
      return;
  }
  WriteLog(GLogSys, TQLogLevel::llWarning, std::move(line));
}

bool TCmdQueue::CmdAdd(TCommandPtr ACommand, bool APushIn) {
  return Contract("TCmdQueue.CmdAdd", false, [&] {
    if (!ACommand || IsBlank(ACommand->action) || IsBlank(ACommand->text)) return false;
    TUniqueLock lock(FQueueCS);
    // The platform (or a collection that cannot keep up) must not grow a queue, or a port, without
    // end: neither in commands nor in bytes.
    const std::size_t max = MaxQueued();
    const std::size_t maxBytes = MaxQueuedBytes();
    const std::size_t bytes = ACommand->bytes;
    TFull full = TFull::No;
    if (FCmdList.size() >= max) {
      full = TFull::Count;
    } else if (bytes > maxBytes || fBytes > maxBytes - bytes) {
      full = TFull::Bytes;
    } else if (fBudget && !fBudget->TryTake(bytes)) {
      full = TFull::Port;
    }
    if (full != TFull::No) {
      const bool first = full == TFull::Port ? fBudget->FirstRefusal() : !std::exchange(fFullLogged, true);
      if (!first) return false;
      lock.Unlock();
      LogFull(full, full == TFull::Count ? max : full == TFull::Bytes ? maxBytes : fBudget->MaxBytes(), *ACommand);
      return false;
    }
    fFullLogged = false;
    {
      // Taken from the port's budget above: given back unless the command is queued after all.
      TBudgetHold hold{fBudget.get(), bytes};
      if (APushIn) {
        FCmdList.push_front(std::move(ACommand));
      } else {
        FCmdList.push_back(std::move(ACommand));
      }
      hold.Keep();
    }
    fBytes += bytes;
    fQueued.store(FCmdList.size(), std::memory_order_release);
    const bool ready = !FCurrCmd.command && LinkHandle() != 0;
    lock.Unlock();
    if (ready) NoteReady();
    return true;
  });
}

bool TCmdQueue::CmdGet(TCommandPtr& ACommand, TResultCode& ACode) {
  ACode = TResultCode::RC_invalid;
  ACommand.reset();
  return Contract("TCmdQueue.CmdGet", false, [&] {
    TLockGuard lock(FQueueCS);
    // The answer of the command in flight is on its way and will finish it: nothing leaves meanwhile.
    if (FCmdList.empty() || fAnswerClaimed) return false;
    const TCommandPtr& head = FCmdList.front();
    // The same command as the one in flight: the object itself, or a line queued again under the
    // same name and with the same text.
    const TCommand* current = FCurrCmd.command.get();
    const bool same = current != nullptr && (current == head.get() || (current->action == head->action &&
                                                                        current->text == head->text));
    if (!same) {
      FCurrCmd = TInFlight{head, Now(), 1};
      ACommand = head;
      ACode = TResultCode::RC_valid;
      return true;
    }
    FCurrCmd.sendTime = Now();
    ACommand = head;
    if (FCurrCmd.sendCount < FReTrySendCount.load(std::memory_order_relaxed)) {
      ++FCurrCmd.sendCount;
      ACode = TResultCode::RC_valid;
      return true;
    }
    Left(*FCmdList.front());
    FCmdList.pop_front();
    fQueued.store(FCmdList.size(), std::memory_order_release);
    ACode = TResultCode::RC_exceeded;
    return false;
  });
}

bool TCmdQueue::CmdFinish(const TCommand& ACommand, bool ADelayNextSend, std::uint32_t ADelayTime) {
  return Contract("TCmdQueue.CmdFinish", false, [&] {
    TUniqueLock lock(FQueueCS);
    const auto it = std::find_if(FCmdList.begin(), FCmdList.end(),
                                 [&](const TCommandPtr& queued) { return queued.get() == &ACommand; });
    if (it != FCmdList.end()) {
      Left(**it);
      FCmdList.erase(it);
    }
    fQueued.store(FCmdList.size(), std::memory_order_release);
    FCurrCmd.command.reset();
    FCurrCmd.sendCount = 0;
    fAnswerClaimed = false;
    FCurrCmd.sendTime = ADelayNextSend ? Now() + static_cast<double>(ADelayTime) / kMsPerDayD : 0.0;
    // A delayed next send is left to the timed pass.
    const bool ready = !FCmdList.empty() && !ADelayNextSend && LinkHandle() != 0;
    lock.Unlock();
    if (ready) NoteReady();
    return true;
  });
}

bool TCmdQueue::ClaimAnswer(const TCommand& ACommand) {
  return Contract("TCmdQueue.ClaimAnswer", false, [&] {
    TLockGuard lock(FQueueCS);
    if (fAnswerClaimed || FCurrCmd.command.get() != &ACommand) return false;
    fAnswerClaimed = true;
    return true;
  });
}

void TCmdQueue::ReleaseAnswer(const TCommand& ACommand) {
  ContractDone("TCmdQueue.ReleaseAnswer", [&] {
    TLockGuard lock(FQueueCS);
    if (FCurrCmd.command.get() == &ACommand) fAnswerClaimed = false;
  });
}

std::vector<std::string> TCmdQueue::TakeAll() {
  std::vector<std::string> names;
  ContractDone("TCmdQueue.TakeAll", [&] {
    TLockGuard lock(FQueueCS);
    names.reserve(FCmdList.size());
    for (const TCommandPtr& command : FCmdList) {
      // The command whose answer is claimed is answered by its claimer.
      if (fAnswerClaimed && command == FCurrCmd.command) continue;
      names.push_back(command->action);
    }
    for (const TCommandPtr& command : FCmdList) Left(*command);
    FCmdList.clear();
    fQueued.store(0, std::memory_order_release);
    FCurrCmd = TInFlight{};
    fAnswerClaimed = false;
  });
  return names;
}

void TCmdQueue::NoteReady() noexcept {
  if (!fReadyNotice || fReadyNoted.exchange(true, std::memory_order_acq_rel)) return;
  // A notice that failed (its line written) is taken back: the timed pass takes the link up all the
  // same, and the next command notes it again.
  if (!ContractDone("TCmdQueue.NoteReady", fReadyNotice)) fReadyNoted.store(false, std::memory_order_release);
}

void TCmdQueue::RecordLastLiveTime() noexcept {
  ContractDone("TCmdQueue.RecordLastLiveTime", [&] {
    TLockGuard lock(FQueueCS);
    FlastLiveTime.store(Now(), std::memory_order_release);
  });
}

void TCmdQueue::DelayLastLiveTime() noexcept {
  ContractDone("TCmdQueue.DelayLastLiveTime", [&] {
    TLockGuard lock(FQueueCS);
    TDateTime t = FlastLiveTime.load(std::memory_order_acquire);
    // The receive threads store without the lock: retry if one did so meanwhile.
    while (!FlastLiveTime.compare_exchange_weak(t, t + 5000.0 / kMsPerDayD, std::memory_order_acq_rel)) {
    }
  });
}

TGWCmd TCmdQueue::CurrCmd() const {
  TLockGuard lock(FQueueCS);
  TGWCmd copy;
  copy.SendTime = FCurrCmd.sendTime;
  copy.SendCount = FCurrCmd.sendCount;
  if (FCurrCmd.command) {
    copy.Cmd = FCurrCmd.command->action;
    copy.Json = FCurrCmd.command->text;
  }
  return copy;
}

TCommandPtr TCmdQueue::InFlightCommand() const {
  TLockGuard lock(FQueueCS);
  return FCurrCmd.command;
}

std::optional<TDateTime> TCmdQueue::InFlightSendTime() const {
  TLockGuard lock(FQueueCS);
  if (!FCurrCmd.command) return std::nullopt;
  return FCurrCmd.sendTime;
}

std::vector<std::string> TCmdQueue::CmdList() const {
  TLockGuard lock(FQueueCS);
  std::vector<std::string> lines;
  lines.reserve(FCmdList.size());
  for (const TCommandPtr& command : FCmdList) lines.push_back(command->action + "=" + command->text);
  return lines;
}

std::size_t TCmdQueue::CmdCount() const {
  TLockGuard lock(FQueueCS);
  return FCmdList.size();
}

std::size_t TCmdQueue::CmdBytes() const {
  TLockGuard lock(FQueueCS);
  return fBytes;
}

}  // namespace vantrel
