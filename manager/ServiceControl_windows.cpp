// Windows: the one backend is the service control manager; the choice and the folders of the
// options belong to the Linux backends and are not looked at.
#include "manager/ServiceControl.h"

#include "manager/ScmServiceControl.h"

namespace vantrel::manager {

bool SystemdIsInit() { return false; }

std::unique_ptr<TServiceControl> MakeServiceControl(TServiceControlOptions options) {
  return std::make_unique<TScmServiceControl>(options.log);
}

}  // namespace vantrel::manager
