#include "manager/UnitState.h"

namespace vantrel::manager {

TServiceStat StateFromUnit(const TUnitStatus& unit) {
  // Only a unit file systemd could load is a registered service; "masked" cannot be started.
  if (unit.loadState != "loaded") return kStateUnknown;
  const std::string_view active = unit.activeState;
  if (active == "active" || active == "reloading") {
    // A Type=notify service that has exited is not serving anything.
    return unit.subState == "exited" ? kStateStopped : kStateRunning;
  }
  // "activating" covers the start itself and the wait before an automatic restart.
  if (active == "activating") return kStateStartPending;
  if (active == "deactivating") return kStateStopPending;
  // A failed unit is stopped: it can be started again.
  if (active == "inactive" || active == "failed") return kStateStopped;
  return kStateUnknown;
}

}  // namespace vantrel::manager
