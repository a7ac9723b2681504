#include "manager/ServiceControl.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "manager/LocalServiceControl.h"
#include "manager/SystemdServiceControl.h"
#include "service/core/os/ServiceRegistration.h"

namespace vantrel::manager {

bool SystemdIsInit() {
  // sd_booted: whether /run/systemd/system exists.
  return sd_booted() > 0;
}

std::unique_ptr<TServiceControl> MakeServiceControl(TServiceControlOptions options) {
  const bool systemd = options.backend == TBackendChoice::Systemd ||
                       (options.backend == TBackendChoice::Auto && SystemdIsInit());
  if (options.serviceHome.empty()) options.serviceHome = std::filesystem::current_path();
  if (systemd) {
    if (options.unitFolder.empty()) options.unitFolder = os::DefaultServiceFolder();
    return std::make_unique<TSystemdServiceControl>(options.unitFolder, options.serviceHome, options.log);
  }
  if (options.registryFolder.empty()) {
    const char* env = std::getenv(kRegistryEnvironment);
    options.registryFolder = env != nullptr && *env != '\0' ? env : kDefaultRegistryFolder;
  }
  return std::make_unique<TLocalServiceControl>(options.registryFolder, options.serviceHome, options.log);
}

}  // namespace vantrel::manager
