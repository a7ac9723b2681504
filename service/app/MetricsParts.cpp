/*
 * Builds the probe, the sampler and the endpoint in that order, since each is handed or reads the
 * one before. The endpoint's two callbacks do their work when they are called, so the metrics text
 * and the health answer show the state at that moment. With a port of zero or less all three stay
 * null.
 */
#include "service/app/MetricsParts.h"

#include <cstdint>
#include <utility>

#include "service/core/RunPara.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utf8Path.h"
#include "service/metrics/HealthCheck.h"
#include "service/storage/ConnectionPool.h"

namespace vantrel {

void TMetricsParts::Reset() {
  endpoint.reset();
  sampler.reset();
  probe.reset();
}

TMetricsParts MakeMetricsParts(const TEnvironment& env, const TRunPara& para, const TMetricsSources& sources) {
  TMetricsParts parts;
  if (para.iMetrics_Port <= 0) return parts;
  TSQLConnPool& pool = sources.pool;
  // The answer is discarded; only the query's return value tells whether the database responds.
  parts.probe = std::make_unique<TDatabaseProbe>([&pool] {
    TDataSet answer;
    return pool.SQLQuery("SELECT 1", {}, answer, false);
  }, env.clock);
  parts.sampler = std::make_unique<TSiteSampler>(
      TSiteSources{.readings = &sources.readings,
                   .sendQueue = &sources.sendQueue,
                   .probe = parts.probe.get(),
                   .logs = {GLogSys, GLogGateway, GLogDevice, GLogWS, GLogBusiness, &sources.sqlLog}},
      env.metrics, env.clock);
  // Refers to the sampler itself, not to parts.sampler. Moving parts to the caller moves the
  // pointer but leaves the object where it is, so the callbacks stay valid.
  const TSiteSampler& sampler = *parts.sampler;
  TMetricsEndpointOptions options;
  options.address = para.sMetrics_Address;
  options.port = static_cast<std::uint16_t>(para.iMetrics_Port);
  options.metrics = &env.metrics;
  metrics::TServiceMetrics* served = &env.metrics;
  options.metricsText = [&sampler, served] {
    metrics::TServiceMetrics& m = *served;
    // Set at each reading, because the age goes on growing while no new sample is taken.
    m.sampleAge.Set(sampler.SampleAge());
    return m.Registry().Text();
  };
  THealthFolders folders;
  if (GLogSys != nullptr) folders.log = Utf8OfPath(GLogSys->FilePath().parent_path());
  // Only SQLite keeps its database in a local file whose folder can be examined; for other kinds
  // the name stays empty.
  if (pool.Kind() == TDbKind::SQLite) folders.database = Utf8OfPath(PathFromUtf8(pool.DatabaseName()).parent_path());
  options.health = [&sampler, folders, served] {
    return CheckHealth(*served, sampler.SampleAge(), {}, folders);
  };
  parts.endpoint = std::make_unique<TMetricsEndpoint>(std::move(options));
  if (!parts.endpoint->Start()) parts.endpoint.reset();
  return parts;
}

}  // namespace vantrel
