// The alternate signal stack of one thread: the fatal-signal handler (FatalSignals.h) runs on it,
// so that a thread whose own stack has overflowed still writes its crash report. A signal is
// delivered on the stack of the thread that caused it, and a thread started by the process has no
// alternate stack of its own: every thread the service starts makes one of these first thing in
// its body, and the stack goes with the guard at the thread's end.
//
// POSIX: a heap block given to sigaltstack, taken back and freed by the destructor. A thread that
// already has one (the main thread's, set by InstallFatalSignalHandlers; a sanitizer's, which its
// runtime gives every thread) keeps it, and the guard does nothing. Windows: the stack-overflow
// exception runs the unhandled-exception filter on the overflowed stack itself, so the guard asks
// for the room the report needs to be kept on every thread (SetThreadStackGuarantee).
//
// Threads: made and destroyed on the thread it serves (never moved or shared).
#pragma once

#include <cstddef>
#include <memory>

namespace vantrel::os {

class TThreadSignalStack {
 public:
  // The room the report is written in: its text in small fixed buffers, the backtrace, the copy
  // of the memory map through a 4 KB buffer.
  static constexpr std::size_t kBytes = 64 * 1024;

  TThreadSignalStack();
  ~TThreadSignalStack();
  TThreadSignalStack(const TThreadSignalStack&) = delete;
  TThreadSignalStack& operator=(const TThreadSignalStack&) = delete;

  // True when the calling thread has an alternate stack (this one or one it had before).
  bool Ready() const { return fReady; }

 private:
  std::unique_ptr<std::byte[]> fStack;  // the block given to the system; empty when none was needed
  bool fReady = false;
};

}  // namespace vantrel::os
