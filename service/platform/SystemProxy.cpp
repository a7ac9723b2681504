// The system's proxy on Linux: the environment, as curl and most programs read it.
#include "service/platform/SystemProxy.h"

#include "service/core/os/CommandLine.h"

namespace vantrel {

TProxyChoice SystemProxyFor(const TUrlTarget& target, std::chrono::milliseconds /*timeout*/) {
  return ProxyFromEnvironment(target, [](const char* name) { return os::EnvironmentText(name); });
}

}  // namespace vantrel
