#include "service/core/BackgroundJobs.h"

#include <system_error>

#include "service/core/os/ThreadSignalStack.h"

namespace vantrel {

TBackgroundJobs::~TBackgroundJobs() {
  for (auto& job : fJobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

bool TBackgroundJobs::Run(std::function<void()> job) {
  Reap();
  auto entry = std::make_unique<TJob>();
  entry->work = std::move(job);
  TJob* raw = entry.get();
  try {
    entry->thread = std::thread([this, raw] {
      const os::TThreadSignalStack signalStack;  // a crash report even when this thread's stack overflows
      RunGuarded(*raw);
    });
  } catch (const std::system_error&) {
    // Nothing to log: no thread to be had, so the work is done now rather than lost.
    RunGuarded(*raw);
    return false;
  }
  fJobs.push_back(std::move(entry));
  return true;
}

void TBackgroundJobs::RunGuarded(TJob& job) noexcept {
  std::string failure;
  // The thread's one guard. Its failure goes to the owner's reporter, not to SYS.log: the jobs are
  // the log files' own (a compression), and the reporter knows where their failures are said.
  try {
    job.work();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty() && fOnFailure) fOnFailure(failure);
  job.done.store(true, std::memory_order_release);
}

void TBackgroundJobs::Reap() {
  for (auto it = fJobs.begin(); it != fJobs.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = fJobs.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantrel
