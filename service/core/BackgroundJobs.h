// Short-lived background jobs (compressing a rolled log file) run on threads of their own that
// this object owns: finished ones are reaped on the next Run, the rest joined by the destructor,
// so no thread outlives its owner. A job that throws ends only itself: the failure goes to the
// owner's reporter (on the job's thread) and the job counts as finished. Run and the destructor
// belong to the owner's one thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace vantrel {

class TBackgroundJobs {
 public:
  // Must not throw: it is called from the job's thread guard, where nothing is left to catch it.
  using TReporter = std::function<void(const std::string& what)>;
  explicit TBackgroundJobs(TReporter onFailure = {}) : fOnFailure(std::move(onFailure)) {}
  ~TBackgroundJobs();  // waits for every job still running
  TBackgroundJobs(const TBackgroundJobs&) = delete;
  TBackgroundJobs& operator=(const TBackgroundJobs&) = delete;

  // Starts `job` on a new thread. Returns false (and runs it inline) when no thread can be made.
  bool Run(std::function<void()> job);

 private:
  struct TJob {
    std::function<void()> work;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void Reap();
  void RunGuarded(TJob& job) noexcept;
  const TReporter fOnFailure;
  std::list<std::unique_ptr<TJob>> fJobs;
};

}  // namespace vantrel
