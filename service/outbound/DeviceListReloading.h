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
// Threads: Reloading any thread. TReloadGate::TPass from the task worker's thread,
// THold from the device-list worker's; neither is taken while the caller holds another lock.
#pragma once

#include <atomic>

#include "service/core/Mutex.h"

namespace vantrel {

class TReloadGate {
 public:
  TReloadGate() noexcept = default;
  TReloadGate(const TReloadGate&) = delete;
  TReloadGate& operator=(const TReloadGate&) = delete;

  // What a task pass holds for its whole length: the gate, or nothing when there is none (null:
  // where nothing reloads beside the passes). While a reload holds the gate, it waits.
  class SCOPED_CAPABILITY TPass {
   public:
    explicit TPass(TReloadGate* gate) ACQUIRE(gate->fLock) : fGate(gate) {
      if (fGate != nullptr) fGate->fLock.lock();
    }
    ~TPass() RELEASE() {
      if (fGate != nullptr) fGate->fLock.unlock();
    }
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;

   private:
    TReloadGate* fGate;
  };

  // The reload's hold: the flag is set first (the pass under way ends at its next entry), then the
  // gate is taken (the wait for that pass to end). Its end clears the flag and lets the passes in.
  class SCOPED_CAPABILITY THold {
   public:
    explicit THold(TReloadGate& gate) ACQUIRE(gate.fLock) : fGate(gate) {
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
      fGate.fLock.lock();
      lower.taken = true;
    }
    ~THold() RELEASE() {
      fGate.fFlag.store(false);
      fGate.fLock.unlock();  // then the passes come in
    }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    TReloadGate& fGate;
  };

  // The reloading flag: set while a reload holds the gate or waits for it.
  const std::atomic<bool>& Reloading() const noexcept { return fFlag; }

 private:
  std::atomic<bool> fFlag{false};
  TMutex fLock;  // held by one task pass, or by the reload
};

}  // namespace vantrel
