#include "service/links/CmdQueue.h"

#include <utility>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/TextCase.h"

namespace vantrel {

namespace {

constexpr double kMsPerDayD = static_cast<double>(kMsPerDay);

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The name of a line is the text before its first "=".
std::string_view NameOf(const std::string& line) {
  const auto eq = line.find('=');
  return std::string_view(line).substr(0, eq == std::string::npos ? line.size() : eq);
}

void LogErr(const char* op, const std::exception& e) {
  WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("TCmdQueue.{} Err - {}", op, e.what()));
}

std::atomic<std::size_t> gMaxQueued{TCmdQueue::kDefaultMaxQueued};

}  // namespace

void TCmdQueue::SetMaxQueued(std::size_t n) noexcept { gMaxQueued.store(n == 0 ? 1 : n, std::memory_order_relaxed); }

std::size_t TCmdQueue::MaxQueued() noexcept { return gMaxQueued.load(std::memory_order_relaxed); }

TCmdQueue::TCmdQueue(TClock& clock, std::uint8_t reTrySendCount) : fClock(clock), FReTrySendCount(reTrySendCount) {}

bool TCmdQueue::CmdAdd(const std::string& AAction, const std::string& AJson, bool APushIn) {
  try {
    std::unique_lock lock(FQueueCS);
    if (IsBlank(AAction) || IsBlank(AJson)) return false;
    const std::size_t max = MaxQueued();
    if (FCmdList.size() >= max) {
      // The platform (or a collection that cannot keep up) must not grow a queue without end.
      if (std::exchange(fFullLogged, true)) return false;
      lock.unlock();
      WriteLog(GLogSys, TQLogLevel::llWarning,
               fmt::format("TCmdQueue.CmdAdd - 队列已满[{}] - 拒绝 编号[{}]", max, AAction));
      return false;
    }
    fFullLogged = false;
    std::string line = AAction + "=" + AJson;
    if (APushIn) {
      FCmdList.push_front(std::move(line));
    } else {
      FCmdList.push_back(std::move(line));
    }
    fQueued.store(FCmdList.size(), std::memory_order_release);
    const bool ready = FCurrCmd.Cmd.empty() && LinkHandle() != 0;
    lock.unlock();
    if (ready) NoteReady();
    return true;
  } catch (const std::exception& e) {
    LogErr("CmdAdd", e);
    return false;
  }
}

bool TCmdQueue::CmdGet(std::string& AAction, std::string& AJson, TResultCode& ACode) {
  ACode = TResultCode::RC_invalid;
  AAction.clear();
  AJson.clear();
  try {
    std::lock_guard lock(FQueueCS);
    // The answer of the command in flight is on its way and will finish it: nothing leaves meanwhile.
    if (FCmdList.empty() || fAnswerClaimed) return false;
    const std::string& head = FCmdList.front();
    const std::size_t nameLength = NameOf(head).size();
    AAction = head.substr(0, nameLength);
    AJson = nameLength < head.size() ? head.substr(nameLength + 1) : std::string{};

    if (FCurrCmd.Cmd != AAction || FCurrCmd.Json != AJson) {
      FCurrCmd = TGWCmd{AAction, AJson, Now(), 1};
      ACode = TResultCode::RC_valid;
      return true;
    }
    FCurrCmd.SendTime = Now();
    if (FCurrCmd.SendCount < FReTrySendCount.load(std::memory_order_relaxed)) {
      ++FCurrCmd.SendCount;
      ACode = TResultCode::RC_valid;
      return true;
    }
    FCmdList.pop_front();
    fQueued.store(FCmdList.size(), std::memory_order_release);
    ACode = TResultCode::RC_exceeded;
    return false;
  } catch (const std::exception& e) {
    LogErr("CmdGet", e);
    ACode = TResultCode::RC_invalid;
    return false;
  }
}

bool TCmdQueue::CmdFinish(const std::string& AAction, bool ADelayNextSend, std::uint32_t ADelayTime) {
  if (IsBlank(AAction)) return false;
  try {
    std::unique_lock lock(FQueueCS);
    for (auto it = FCmdList.begin(); it != FCmdList.end(); ++it) {
      if (SameTextNoCase(NameOf(*it), AAction)) {
        FCmdList.erase(it);
        break;
      }
    }
    fQueued.store(FCmdList.size(), std::memory_order_release);
    FCurrCmd.Cmd.clear();
    FCurrCmd.Json.clear();
    FCurrCmd.SendCount = 0;
    fAnswerClaimed = false;
    FCurrCmd.SendTime = ADelayNextSend ? Now() + static_cast<double>(ADelayTime) / kMsPerDayD : 0.0;
    // A delayed next send is left to the timed pass.
    const bool ready = !FCmdList.empty() && !ADelayNextSend && LinkHandle() != 0;
    lock.unlock();
    if (ready) NoteReady();
    return true;
  } catch (const std::exception& e) {
    LogErr("CmdFinish", e);
    return false;
  }
}

bool TCmdQueue::ClaimAnswer(const std::string& AAction) {
  std::lock_guard lock(FQueueCS);
  if (fAnswerClaimed || FCurrCmd.Cmd.empty() || !SameTextNoCase(FCurrCmd.Cmd, AAction)) return false;
  fAnswerClaimed = true;
  return true;
}

void TCmdQueue::ReleaseAnswer(const std::string& AAction) {
  std::lock_guard lock(FQueueCS);
  if (!FCurrCmd.Cmd.empty() && SameTextNoCase(FCurrCmd.Cmd, AAction)) fAnswerClaimed = false;
}

std::vector<std::string> TCmdQueue::TakeAll() {
  std::vector<std::string> names;
  try {
    std::lock_guard lock(FQueueCS);
    names.reserve(FCmdList.size());
    for (const std::string& line : FCmdList) {
      // The command whose answer is claimed is answered by its claimer.
      if (fAnswerClaimed && SameTextNoCase(NameOf(line), FCurrCmd.Cmd)) continue;
      names.emplace_back(NameOf(line));
    }
    FCmdList.clear();
    fQueued.store(0, std::memory_order_release);
    FCurrCmd = TGWCmd{};
    fAnswerClaimed = false;
  } catch (const std::exception& e) {
    LogErr("TakeAll", e);
  }
  return names;
}

void TCmdQueue::NoteReady() noexcept {
  if (!fReadyNotice || fReadyNoted.exchange(true, std::memory_order_acq_rel)) return;
  try {
    fReadyNotice();
  } catch (const std::exception& e) {
    // The timed pass takes the link up all the same.
    fReadyNoted.store(false, std::memory_order_release);
    LogErr("NoteReady", e);
  } catch (...) {
    fReadyNoted.store(false, std::memory_order_release);
  }
}

void TCmdQueue::RecordLastLiveTime() noexcept {
  try {
    std::lock_guard lock(FQueueCS);
    FlastLiveTime.store(Now(), std::memory_order_release);
  } catch (...) {
  }
}

void TCmdQueue::DelayLastLiveTime() noexcept {
  try {
    std::lock_guard lock(FQueueCS);
    TDateTime t = FlastLiveTime.load(std::memory_order_acquire);
    // The receive threads store without the lock: retry if one did so meanwhile.
    while (!FlastLiveTime.compare_exchange_weak(t, t + 5000.0 / kMsPerDayD, std::memory_order_acq_rel)) {
    }
  } catch (...) {
  }
}

TGWCmd TCmdQueue::CurrCmd() const {
  std::lock_guard lock(FQueueCS);
  return FCurrCmd;
}

std::optional<TDateTime> TCmdQueue::InFlightSendTime() const {
  std::lock_guard lock(FQueueCS);
  if (FCurrCmd.Cmd.empty()) return std::nullopt;
  return FCurrCmd.SendTime;
}

std::vector<std::string> TCmdQueue::CmdList() const {
  std::lock_guard lock(FQueueCS);
  return {FCmdList.begin(), FCmdList.end()};
}

std::size_t TCmdQueue::CmdCount() const {
  std::lock_guard lock(FQueueCS);
  return FCmdList.size();
}

}  // namespace vantrel
