// TCheckRun: the service's self-check (`vantrel --check --home HOME`) run as a child process of
// Kestrin, its output collected without ever blocking the window: Start returns at once, Poll takes
// what has arrived and says whether the child has ended. The output is capped at kMaxCheckOutput
// bytes (the rest is dropped). Destroying a run that has not ended kills the child and reaps it.
// One thread at a time (the window's).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::manager {

inline constexpr std::size_t kMaxCheckOutput = 64 * 1024;

class TCheckRun {
 public:
  virtual ~TCheckRun() = default;
  // Starts `executable` with `arguments`, its standard output and error into one pipe; false with
  // `error` when it cannot be started.
  virtual bool Start(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     std::string& error) = 0;
  // Appends what the child wrote since the last call to `output`; true once the child has ended and
  // all its output is taken, with its exit status in `status` (-1: ended by a signal or unknown).
  virtual bool Poll(std::string& output, int& status) = 0;
};

// The system's own kind of run (fork and exec / CreateProcessW with a pipe).
std::unique_ptr<TCheckRun> MakeCheckRun();

}  // namespace vantrel::manager
