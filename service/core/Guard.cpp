#include "service/core/Guard.h"

#include <fmt/format.h>

namespace vantrel {

void LogOperationError(std::string_view operation, std::string_view what) noexcept {
  try {
    WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("{} Err - {}", operation, what));
  } catch (...) {
    // Out of memory while formatting: there is nowhere left to say it.
  }
}

}  // namespace vantrel
