// TStopSignal: the service's closing signal. The application clears it when it builds its core and
// raises it as it begins to tear the core down; the loops and handlers it was handed to (the
// workers' cycles, the task passes, the platform calls, the reply queue, the gateway's receive path)
// then stop taking on work. Made once in main and handed down by constructor; a part handed none
// never closes. Any thread may read or change it.
#pragma once

#include <atomic>

namespace vantrel {

class TStopSignal {
 public:
  TStopSignal() = default;
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  void Raise() noexcept { fRaised.store(true); }
  void Clear() noexcept { fRaised.store(false); }
  bool Raised() const noexcept { return fRaised.load(); }

  // For a part that may have been handed none.
  static bool Raised(const TStopSignal* signal) noexcept { return signal != nullptr && signal->Raised(); }

 private:
  std::atomic<bool> fRaised{false};
};

}  // namespace vantrel
