// The service's crash report: a fatal signal (an error that escaped every handler: a bad memory
// access, an abort after an uncaught exception...) leaves a short report with a backtrace in the
// folder EurekaLog below the process's current folder (the home folder when systemd runs it), and
// the process still ends as the crash it is, on whichever thread it happened (a stack overflow
// included: each of the service's threads has an alternate signal stack). Nothing is sent anywhere.
//
// Threads: InstallCrashReport once, on the main thread, before the other threads start.
#pragma once

#include <filesystem>

namespace vantrel {

inline constexpr const char* kCrashReportFolder = "EurekaLog";

// Installs the handler (os/FatalSignals.h) with the version and home folder in every report's head,
// and writes one line in SYS.log saying where reports would go. False when it could not.
bool InstallCrashReport(const std::filesystem::path& home);

}  // namespace vantrel
