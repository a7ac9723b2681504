// The [METRICS] parts of a run, made only when a port is set: the database probe of the health
// check, the sampler of the site's state and the endpoint serving both. Made on the main thread
// once the core has read its settings; freed there after the service thread has ended, endpoint
// first (it reads the sampler, which reads the probe).
#pragma once

#include <memory>

#include "service/app/Environment.h"
#include "service/metrics/DatabaseProbe.h"
#include "service/metrics/MetricsEndpoint.h"
#include "service/metrics/SiteSampler.h"

namespace vantrel {

struct TRunPara;
class TSQLConnPool;
class TReadingWriter;
class TWSSendQueue;
class THSLog;

struct TMetricsParts {
  std::unique_ptr<TDatabaseProbe> probe;
  std::unique_ptr<TSiteSampler> sampler;
  std::unique_ptr<TMetricsEndpoint> endpoint;

  TMetricsParts() = default;
  TMetricsParts(TMetricsParts&&) = default;
  TMetricsParts& operator=(TMetricsParts&&) = default;
  ~TMetricsParts() { Reset(); }
  // Frees the parts in the order they depend on each other.
  void Reset();
};

struct TMetricsSources {
  TSQLConnPool& pool;
  TReadingWriter& readings;
  TWSSendQueue& sendQueue;
  THSLog& sqlLog;
};

// Nothing without a port (the counters still count); no endpoint when the port cannot be listened on
// (logged: the service runs on without it, the sampler stays).
TMetricsParts MakeMetricsParts(const TEnvironment& env, const TRunPara& para, const TMetricsSources& sources);

}  // namespace vantrel
