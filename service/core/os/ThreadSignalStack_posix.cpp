#include "service/core/os/ThreadSignalStack.h"

#include <signal.h>

#include <algorithm>
#include <new>

namespace vantrel::os {

TThreadSignalStack::TThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    fReady = true;  // the thread has one already: it stays
    return;
  }
  const std::size_t size = std::max<std::size_t>(kBytes, MINSIGSTKSZ);
  fStack.reset(new (std::nothrow) std::byte[size]);
  if (!fStack) return;  // no memory: the thread runs without, as before
  stack_t stack{};
  stack.ss_sp = fStack.get();
  stack.ss_size = size;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) == 0) {
    fReady = true;
  } else {
    fStack.reset();
  }
}

TThreadSignalStack::~TThreadSignalStack() {
  if (!fStack) return;
  // Given back before the block is freed: a signal after this runs on the thread's own stack.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (::sigaltstack(&off, nullptr) != 0) {
    (void)fStack.release();  // still in use (never at a thread's end): leaking it beats freeing it
  }
}

}  // namespace vantrel::os
