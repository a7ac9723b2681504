// TCmdQueue: the command queue of one link (a gateway, or a meter with its own 4G link), and the
// link's bookkeeping: its connection handle, last sign of life and when its clock was last set.
//
// Pending commands are parsed commands (TCommand; the head is the first), shown by CmdList as the
// lines "name=value"; at most one is in flight (CurrCmd). Any thread may call every member: the
// queue operations and CurrCmd() take the queue lock (a leaf lock: nothing else is locked while it
// is held); the single-word fields are atomics.
//
// A link may have a ready notice (SetReadyNotice): it is given when a command may leave at once —
// queued while nothing is in flight, the one in flight finished with more waiting, or the link
// bound to a connection while commands wait — so that dispatch hands it out without waiting for
// its next pass. The notice is given once until dispatch takes it back (TakeReadyNote), and never
// under the queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/DateTime.h"
#include "service/core/Mutex.h"
#include "service/core/Types.h"
#include "service/links/QueueBudget.h"
#include "service/protocol/Command.h"

namespace vantrel {

// The command in flight on a link.
struct TGWCmd {
  std::string Cmd;  // empty: nothing in flight
  std::string Json;
  TDateTime SendTime = 0;
  std::uint8_t SendCount = 0;
};

enum class TResultCode : std::uint8_t { RC_invalid = 0, RC_valid = 1, RC_exceeded = 2 };

// The bounds of one link's queue, given to it when it is made: the most commands it holds ([LIMIT]
// iLinkQueueMax) and the most bytes of commands ([LIMIT] iLinkQueueMaxKB: by default 4 MiB, some
// thousand times a command of a real site, which is well under 1 KB of text, about 1 KB held).
// A bound of 0 is taken as 1.
struct TQueueBounds {
  static constexpr std::size_t kDefaultMaxCount = 1000;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{4} * 1024 * 1024;
  std::size_t maxCount = kDefaultMaxCount;
  std::size_t maxBytes = kDefaultMaxBytes;
};

class TCmdQueue {
 public:
  explicit TCmdQueue(TClock& clock, std::uint8_t reTrySendCount = 1, TQueueBounds bounds = {});
  // Gives the bytes of what still waits back to the port's budget.
  virtual ~TCmdQueue();
  TCmdQueue(const TCmdQueue&) = delete;
  TCmdQueue& operator=(const TCmdQueue&) = delete;

  // Queues the command at the end, or as the new head with APushIn. False for null, a blank name or
  // parameter text, and when the queue is full (it is then unchanged): MaxQueued() commands already
  // wait, or the command's bytes (TCommand::bytes) would take the queue past MaxQueuedBytes() or
  // its port past the port's budget (SetQueueBudget). The first refusal of a full queue is logged
  // to SYS.log, the next only after the queue had room again; a full port likewise once per streak
  // of its links' refusals.
  bool CmdAdd(TCommandPtr ACommand, bool APushIn);
  // Hands out the head command (ACommand). True only with RC_valid. A head already handed out
  // ReTrySendCount times is removed instead (RC_exceeded, false; ACommand is the one removed, and
  // CurrCmd still names it). Nothing is handed out while the answer of the command in flight is
  // claimed (RC_invalid, false, ACommand null). A head that is not the command in flight but was
  // queued again under its name and with its text counts as the same command.
  bool CmdGet(TCommandPtr& ACommand, TResultCode& ACode);
  // The command in flight is answered to the platform once, by whoever claims it first: its reply,
  // the gateway's report of a failed down-link, or dispatch giving it up. True when ACommand is the
  // command in flight (the same object: its name is what the log lines show, not what identifies
  // it) and its answer was not yet claimed. The claimer then answers and finishes it (CmdFinish
  // ends the claim), or gives the claim back with ReleaseAnswer when the answer could not be queued.
  bool ClaimAnswer(const TCommand& ACommand);
  void ReleaseAnswer(const TCommand& ACommand);
  // Removes ACommand (the same object) from the queue when it is still there and clears CurrCmd,
  // also when it is not. SendTime becomes now + ADelayTime ms with ADelayNextSend, else 0. False
  // only when it failed (a line in SYS.log).
  bool CmdFinish(const TCommand& ACommand, bool ADelayNextSend, std::uint32_t ADelayTime);

  // Empties the queue: returns the name of every command waiting (the one in flight among them,
  // which is the head, unless its answer is claimed and on its way) in queue order, and clears
  // CurrCmd. For a link that is going away.
  std::vector<std::string> TakeAll();

  // lastLiveTime := now; and lastLiveTime := lastLiveTime + 5 s (a heartbeat could not be sent).
  void RecordLastLiveTime() noexcept;
  void DelayLastLiveTime() noexcept;

  // Copies taken under the queue lock.
  TGWCmd CurrCmd() const;
  // The command in flight, without copying its texts; null when nothing is in flight.
  TCommandPtr InFlightCommand() const;
  // CurrCmd.SendTime when a command is in flight (CurrCmd.Cmd not empty), without copying it.
  std::optional<TDateTime> InFlightSendTime() const;
  std::vector<std::string> CmdList() const;
  std::size_t CmdCount() const;
  // The bytes of the commands waiting (the one in flight among them), as the byte bounds count them.
  std::size_t CmdBytes() const;

  TLinkHandle LinkHandle() const noexcept { return FLinkHandle.load(std::memory_order_acquire); }
  void SetLinkHandle(TLinkHandle h) noexcept {
    FLinkHandle.store(h, std::memory_order_release);
    if (h != 0) LinkedUp();
  }
  // Unbinds or re-binds only when the entry is still bound to `expected` (which receives the
  // current binding otherwise).
  bool CompareExchangeLinkHandle(TLinkHandle& expected, TLinkHandle h) noexcept {
    if (!FLinkHandle.compare_exchange_strong(expected, h, std::memory_order_acq_rel)) return false;
    if (h != 0) LinkedUp();
    return true;
  }
  // Binds the entry to connection `h` and returns the connection it was bound to.
  TLinkHandle ExchangeLinkHandle(TLinkHandle h) noexcept {
    const TLinkHandle previous = FLinkHandle.exchange(h, std::memory_order_acq_rel);
    if (h != 0) LinkedUp();
    return previous;
  }

  // The notice this link gives when a command may leave at once. Set once, by the registry that
  // makes the entry, before any other thread can reach it.
  void SetReadyNotice(std::function<void()> notice) { fReadyNotice = std::move(notice); }
  // Dispatch, as it takes the link up: the next notice is given again.
  void TakeReadyNote() noexcept { fReadyNoted.store(false, std::memory_order_release); }
  TDateTime lastLiveTime() const noexcept { return FlastLiveTime.load(std::memory_order_acquire); }
  void SetLastLiveTime(TDateTime t) noexcept { FlastLiveTime.store(t, std::memory_order_release); }
  TDateTime SyncClockTime() const noexcept { return FSyncClockTime.load(std::memory_order_acquire); }
  void SetSyncClockTime(TDateTime t) noexcept { FSyncClockTime.store(t, std::memory_order_release); }
  std::uint8_t ReTrySendCount() const noexcept { return FReTrySendCount.load(std::memory_order_acquire); }
  void SetReTrySendCount(std::uint8_t n) noexcept { FReTrySendCount.store(n, std::memory_order_release); }

  // The budget of the port this link belongs to, shared by all its links. Set once, by the registry
  // that makes the entry, before any other thread can reach it; none: no bound by port.
  void SetQueueBudget(std::shared_ptr<TQueueBudget> budget) { fBudget = std::move(budget); }

  // This queue's bounds (TQueueBounds), fixed when it was made.
  std::size_t MaxQueued() const noexcept { return fMaxQueued; }
  std::size_t MaxQueuedBytes() const noexcept { return fMaxQueuedBytes; }

 protected:
  TDateTime Now() const { return NowDateTime(fClock); }

 private:
  // Gives the ready notice unless it is given and not yet taken back; never throws.
  void NoteReady() noexcept;
  // A command left FCmdList: its bytes go back.
  void Left(const TCommand& command) noexcept REQUIRES(FQueueCS);
  // Why CmdAdd refused; the line it writes (the first refusal of a streak only).
  enum class TFull : std::uint8_t { No, Count, Bytes, Port };
  static void LogFull(TFull full, std::size_t bound, const TCommand& command);
  // The link was bound to a connection: ready when commands wait (read without the queue lock,
  // which a registry operation binding the link must not take).
  void LinkedUp() noexcept {
    if (fQueued.load(std::memory_order_acquire) > 0) NoteReady();
  }

  TClock& fClock;
  const std::size_t fMaxQueued;
  const std::size_t fMaxQueuedBytes;
  // The command in flight: TGWCmd without the copies of its texts.
  struct TInFlight {
    TCommandPtr command;  // null: nothing in flight
    TDateTime sendTime = 0;
    std::uint8_t sendCount = 0;
  };

  mutable TMutex FQueueCS;
  std::deque<TCommandPtr> FCmdList GUARDED_BY(FQueueCS);
  std::size_t fBytes GUARDED_BY(FQueueCS) = 0;  // the bytes of FCmdList's commands
  std::shared_ptr<TQueueBudget> fBudget;  // the port's; may be null
  TInFlight FCurrCmd GUARDED_BY(FQueueCS);
  bool fFullLogged GUARDED_BY(FQueueCS) = false;     // a refusal of this full queue has been logged
  bool fAnswerClaimed GUARDED_BY(FQueueCS) = false;  // the answer of FCurrCmd is claimed (ClaimAnswer)
  std::atomic<std::uint8_t> FReTrySendCount;
  std::atomic<TLinkHandle> FLinkHandle{0};
  std::atomic<TDateTime> FlastLiveTime{0};
  std::atomic<TDateTime> FSyncClockTime{0};
  std::atomic<std::size_t> fQueued{0};  // FCmdList.size(), for LinkedUp
  std::atomic<bool> fReadyNoted{false};
  std::function<void()> fReadyNotice;   // empty: no notices
};

}  // namespace vantrel
