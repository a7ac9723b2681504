// The device-list reloading flag and the gate it works with.
//
// A device-list synchronisation fetches and stores its pages on a thread of its own while dispatch
// goes on; only its last step, the reload of the device registry (the entries replaced, and the
// commands still waiting on the replaced ones answered), keeps the task worker's passes out, for
// as long as that step takes in memory. TReloadGate is that pause: every pass of the task worker
// (a dispatch pass, the dispatch of the links noted ready, a collection pass) runs holding the
// gate, and the reload first sets the flag, which ends the pass under way at its next entry, then
// holds the gate itself until it is done, so that no pass ever serves an entry that is being
// replaced or has just been. The submission of readings (the platform worker) reads the flag alone:
// it only reads the entries.
//
// Both live in this library, below the platform link, so that whoever binds the task passes hands
// them to them (TTaskContext) without linking the HTTPS exchanges.
//
// Threads: Reloading any thread. TReloadGate::EnterPass from the task worker's thread,
// Hold from the device-list worker's; neither is taken while the caller holds another lock.
#pragma once

#include <atomic>
#include <mutex>

namespace vantrel {

class TReloadGate {
 public:
  TReloadGate() noexcept = default;
  TReloadGate(const TReloadGate&) = delete;
  TReloadGate& operator=(const TReloadGate&) = delete;

  // What a task pass holds for its whole length; while a reload holds the gate, it waits.
  [[nodiscard]] std::unique_lock<std::mutex> EnterPass() { return std::unique_lock(fLock); }

  // The reload's hold: the flag is set first (the pass under way ends at its next entry), then the
  // gate is taken (the wait for that pass to end). Its end clears the flag and lets the passes in.
  class THold {
   public:
    explicit THold(TReloadGate& gate) : fGate(gate) {
      // Lowers the flag again when the gate cannot be taken (the lock throws).
      struct TLowerUnlessTaken {
        std::atomic<bool>& flag;
        bool taken = false;
        ~TLowerUnlessTaken() {
          if (!taken) flag.store(false);
        }
      };
      fGate.fFlag.store(true);
      TLowerUnlessTaken lower{fGate.fFlag};
      fLock = std::unique_lock(fGate.fLock);
      lower.taken = true;
    }
    ~THold() { fGate.fFlag.store(false); }  // then fLock lets the passes in
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    TReloadGate& fGate;
    std::unique_lock<std::mutex> fLock;
  };
  [[nodiscard]] THold Hold() { return THold(*this); }

  // The reloading flag: set while a reload holds the gate or waits for it.
  const std::atomic<bool>& Reloading() const noexcept { return fFlag; }

 private:
  std::atomic<bool> fFlag{false};
  std::mutex fLock;  // held by one task pass, or by the reload
};

}  // namespace vantrel
