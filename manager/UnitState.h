// The state code of a systemd unit, from the properties systemd reports for it (LoadState,
// ActiveState, SubState). Pure functions; any thread.
#pragma once

#include <string_view>

#include "manager/ServiceControl.h"

namespace vantrel::manager {

struct TUnitStatus {
  std::string_view loadState;    // "loaded", "not-found", "masked", "error", ...
  std::string_view activeState;  // "active", "activating", "deactivating", "inactive", "failed", ...
  std::string_view subState;     // "running", "start", "auto-restart", "stop-sigterm", "dead", ...
};

// Missing, masked or broken units give 0; a unit that is loaded gives 1 to 4 by its activity.
TServiceStat StateFromUnit(const TUnitStatus& unit);

}  // namespace vantrel::manager
