// What /healthz answers: healthy when the ports listen, the three workers cycle, the database answers,
// the logs and the database can write their files and the service thread samples; otherwise the
// reasons, one a line (a folder that cannot be written is named). The platform's WebSocket is
// reported but is never a reason: a platform outage is not the service's illness. Reads only the
// gauges of TServiceMetrics, so it never waits on anything. Stateless; any thread.
#pragma once

#include <chrono>
#include <string>

#include "service/core/ServiceMetrics.h"

namespace vantrel {

struct THealthLimits {
  // A worker whose last cycle ended longer ago is not cycling (the longest cycle of the task worker,
  // a device-list synchronisation, is bounded by its HTTPS time-outs well below this).
  std::chrono::seconds workerStale{60};
  // The service thread samples every second; this long without a sample means it is stuck.
  std::chrono::seconds sampleStale{10};
};

// The folders named in a reason about writing (fixed at start; empty: not named).
struct THealthFolders {
  std::string log;       // the logs' folder
  std::string database;  // the SQLite database's folder
};

struct THealthReport {
  bool healthy = false;
  std::string text;  // "ok" or the reasons, then the platform link's state; one item a line
};

// `sampleAge`: seconds since the service thread last sampled (negative: never).
THealthReport CheckHealth(const metrics::TServiceMetrics& m, double sampleAge, const THealthLimits& limits = {},
                          const THealthFolders& folders = {});

}  // namespace vantrel
