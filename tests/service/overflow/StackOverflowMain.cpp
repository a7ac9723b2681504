// vantrel-stack-overflow: the service exactly as shipped, except that the first time one of its
// workers waits between two cycles (the task worker and the send worker wait on their clock's
// WaitFor), that worker's thread calls itself until its stack is gone. A test build only (built with
// the tests, never installed, and it says what it is on standard error when it starts): the crash
// report test starts it to see that a stack overflow on a worker thread still leaves a report.
//
//   vantrel-stack-overflow [vantrel's own options]
#include <iostream>

#include "service/core/Clock.h"
#include "tests/support/StackOverflow.h"

int VantrelMain(int argc, char** argv);

namespace vantrel::test {

// The machine's clocks, but a wait on a wake-up (a worker's, between its cycles) overflows the stack
// of the thread that waits.
class TOverflowingClock final : public TClock {
 public:
  WallTime Now() const override { return MachineClock().Now(); }
  SteadyTime Steady() const override { return MachineClock().Steady(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override { return MachineClock().SleepFor(d, stop); }
  TWaitEnd WaitFor(std::chrono::nanoseconds /*d*/, std::stop_token /*stop*/, TWakeup& /*wake*/) override {
    OverflowTheStack();
    return TWaitEnd::Stopped;
  }
  bool SetWall(WallTime t) override { return MachineClock().SetWall(t); }
};

}  // namespace vantrel::test

int main(int argc, char** argv) {
  static vantrel::test::TOverflowingClock clock;
  vantrel::ReplaceSystemClock(clock);
  std::cerr << "vantrel-stack-overflow: test build, a worker's stack overflows at its first wait\n";
  return VantrelMain(argc, argv);
}
