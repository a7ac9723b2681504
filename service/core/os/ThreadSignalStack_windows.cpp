// On Windows a stack overflow raises EXCEPTION_STACK_OVERFLOW on the thread's own stack, past its
// guard page; the unhandled-exception filter then runs in what the thread keeps in reserve. The
// guard keeps enough in reserve on every thread for the report (the main thread's is kept by
// InstallFatalSignalHandlers).
#include "service/core/os/ThreadSignalStack.h"

#include <windows.h>

namespace vantrel::os {

TThreadSignalStack::TThreadSignalStack() {
  ULONG guarantee = static_cast<ULONG>(kBytes);
  fReady = ::SetThreadStackGuarantee(&guarantee) != 0;
}

TThreadSignalStack::~TThreadSignalStack() = default;

}  // namespace vantrel::os
