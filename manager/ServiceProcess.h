// Starting the service as a process of its own and recognising it again, for the local backend of
// the service control (where no system service manager runs). Nothing here keeps state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::manager {

// Runs `executable` with `arguments` in `workingFolder` as a grandchild in a session of its own,
// with its standard streams on /dev/null, default signal handling and no descriptor of ours, so it
// is not our child and outlives us (no thread of ours waits for it). True with `pid` once it has
// been executed; false with `error` when the fork or the exec failed.
bool LaunchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                    const std::filesystem::path& workingFolder, int& pid, std::string& error);

// Whether process `pid` lives (a zombie does not) and runs an executable named `exeName`.
bool ProcessRuns(int pid, std::string_view exeName);

}  // namespace vantrel::manager
