// TEnvironment: what every object of the running service shares and main makes before anything
// else: the clock, the closing signal, the metrics' series and, in the service's run, the owner of
// the named logs (GLogSys and its siblings, bound once by TServiceLogs). Handed down by constructor
// to the host, the factory and the core, which pass each part only the members it needs. The
// referenced objects outlive everything that was handed the environment. Any thread may use the
// members as their own headers allow; the environment itself never changes.
#pragma once

#include "service/core/Clock.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/StopSignal.h"

namespace vantrel {

class TServiceLogs;

struct TEnvironment {
  TClock& clock;
  // Cleared when the core is built, raised as it begins to tear down.
  TStopSignal& closing;
  metrics::TServiceMetrics& metrics;
  // Null where no named logs exist (most tests); the [LIMIT] folder budget is set on it.
  TServiceLogs* logs = nullptr;
};

}  // namespace vantrel
