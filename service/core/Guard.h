// The two places the service catches errors: where a thread begins (GuardThread) and where a
// public operation begins (Contract). Below them code throws or returns; nothing nests a try of its
// own on the way. Each writes the one line its failure owes to SYS.log, in the form
// "<operation> Err - <message>", and never lets an exception leave. Any thread.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "service/core/ServiceLogs.h"

namespace vantrel {

// Writes "<operation> Err - <what>" to SYS.log; never throws. The one line of both guards.
void LogOperationError(std::string_view operation, std::string_view what) noexcept;

// Runs `body` and gives its result; when it throws, writes the operation's one line and gives
// `failure` instead. `operation` names the class and function as the log reads them, for example
// "TDevices.CmdAdd".
template <class R, class F>
R Contract(std::string_view operation, R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    LogOperationError(operation, e.what());
  } catch (...) {
    LogOperationError(operation, "unknown exception");
  }
  return failure;
}

// The same for an operation with no result: true when it ran to its end.
template <class F>
bool ContractDone(std::string_view operation, F&& body) noexcept {
  return Contract(operation, false, [&] {
    std::forward<F>(body)();
    return true;
  });
}

// The entry of a thread's body: an exception that reaches it is written down (with the thread's
// name) and ends that thread's loop, never the process.
template <class F>
void GuardThread(std::string_view thread, F&& body) noexcept {
  ContractDone(thread, std::forward<F>(body));
}

}  // namespace vantrel
