// TStepSequence: runs a list of steps in order on the window's thread, each after its own delay,
// without blocking the window between them: each delay is handed to the view's single-shot timer
// (a Qt timer, a Win32 WM_TIMER), which calls back on the same thread, so the window keeps painting
// and answering while an action waits. One sequence at a time. The view drops its pending timers
// when it dies, so a step never runs after the window has gone. Called on the window's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace vantrel::manager {

// Calls `then` once, `delay` from now, on the caller's thread (the view's single-shot timer).
using TSingleShot = std::function<void(std::chrono::milliseconds delay, std::function<void()> then)>;

class TStepSequence {
 public:
  struct TStep {
    std::chrono::milliseconds delayBefore{0};
    std::function<void()> run;
  };

  explicit TStepSequence(TSingleShot singleShot) : fSingleShot(std::move(singleShot)) {}

  bool Running() const { return fRunning; }

  // Starts `steps`; `done` runs after the last. False (and nothing runs) while a sequence runs.
  bool Start(std::vector<TStep> steps, std::function<void()> done) {
    if (fRunning) return false;
    fSteps = std::move(steps);
    fDone = std::move(done);
    fNext = 0;
    fRunning = true;
    RunNext();
    return true;
  }

 private:
  void RunNext() {
    while (fNext < fSteps.size()) {
      TStep& step = fSteps[fNext];
      if (step.delayBefore.count() > 0) {
        const std::chrono::milliseconds delay = step.delayBefore;
        step.delayBefore = std::chrono::milliseconds{0};  // waited once: it runs when the timer fires
        fSingleShot(delay, [this] { RunNext(); });
        return;
      }
      ++fNext;
      if (step.run) step.run();
    }
    fRunning = false;
    // `done` may start the next sequence, which replaces fDone.
    const std::function<void()> done = std::move(fDone);
    fDone = nullptr;
    if (done) done();
  }

  TSingleShot fSingleShot;
  std::vector<TStep> fSteps;
  std::function<void()> fDone;
  std::size_t fNext = 0;
  bool fRunning = false;
};

}  // namespace vantrel::manager
