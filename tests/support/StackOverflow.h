// A deliberate stack overflow, for the tests of the crash report: OverflowTheStack calls itself
// until the calling thread's stack is gone and the system raises SIGSEGV. Header only, so that the
// test build of the service (vantrel-stack-overflow) uses it without the test library. Any thread;
// never returns while gDeeper is true.
#pragma once

namespace vantrel::test {

inline volatile bool gDeeper = true;

// Each call fills a frame of its own, smaller than the guard page below a thread's stack (so the
// overflow meets the guard instead of stepping over it), and hands it to the next call, which reads
// it: the frame stays needed after the call, and no optimiser can fold the calls into a loop.
// Not inlined, not cloned (GCC would otherwise run the recursion in a local copy), so that the
// frames of a backtrace carry its exported name.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noipa]]
#else
[[gnu::noinline]]
#endif
inline int OverflowTheStack(volatile char* caller = nullptr) {
  volatile char frame[256];
  for (auto& c : frame) c = caller != nullptr ? caller[0] : static_cast<char>(1);
  const int below = gDeeper ? OverflowTheStack(frame) : 0;
  return below + frame[sizeof frame - 1];
}

}  // namespace vantrel::test
