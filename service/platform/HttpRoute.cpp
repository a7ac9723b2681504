// The route of the HTTPS calls as SYS.log last said it (NoteHttpRoute, PlatformHttp.h), shared by
// both systems' PostJson.
#include <string>

#include <fmt/format.h>

#include "service/core/Mutex.h"
#include "service/core/ServiceLogs.h"
#include "service/platform/PlatformHttp.h"

namespace vantrel {

void NoteHttpRoute(const std::string& route) {
  static TMutex lock;
  static std::string last GUARDED_BY(lock);
  {
    TLockGuard guard(lock);  // a leaf: the line is written after it is released
    if (route == last) return;
    last = route;
  }
  WriteLog(GLogSys, TQLogLevel::llMessage, fmt::format("[HTTP]代理 - {}", route));
}

}  // namespace vantrel
