// Fatal signals (a bad memory access, an illegal instruction, a failed arithmetic, an abort) turned
// into a short report before the process ends. The handler does only what is safe inside a signal
// handler: system calls on a file it opens then (no lock, no allocation, no stdio), the backtrace
// (whose library is loaded at installation, not at the crash) and the memory map of the process, so
// that the addresses can be turned into functions and lines afterwards. Once the report is
// written, the signal goes on to the action that was in force before (the default one: the process
// ends as a crash, with its core dump where the system keeps them), so the exit status is unchanged.
//
// The report goes to FOLDER/PROGRAM-yyyymmdd-hhmmssZ-PID.txt (time in UTC), FOLDER taken relative
// to the current folder at the moment of the crash and made when missing; one line on standard
// error names it. A second thread crashing meanwhile waits for the first report to end the process.
//
// The handler runs on whichever thread crashed. A stack overflow leaves a report when that thread
// has an alternate signal stack: the main thread's is set up here; every other thread the service
// starts makes its own (ThreadSignalStack.h) at the start of its body.
//
// Threads: InstallFatalSignalHandlers once, on the main thread, before other threads start.
#pragma once

#include <string>

namespace vantrel::os {

// Installs the handlers. `head` (a few lines: version, home folder) is copied into every report.
// False when the system refused a handler.
bool InstallFatalSignalHandlers(const std::string& folder, const std::string& program, const std::string& head);

}  // namespace vantrel::os
