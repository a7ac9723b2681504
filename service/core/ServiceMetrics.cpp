#include "service/core/ServiceMetrics.h"

#include <cstring>
#include <string>

#include "service/core/Utilities.h"

namespace vantrel::metrics {

// The match is exact and case-sensitive, so a path with a query string or a trailing slash counts
// as Other. A new path needs an enumerator, a larger kHttpPathCount, a case here and a label in
// the constructor's table.
THttpPath HttpPathOf(const char* path) noexcept {
  if (path == nullptr) return THttpPath::Other;
  if (std::strcmp(path, "/v1/hearter") == 0) return THttpPath::Heartbeat;
  if (std::strcmp(path, "/v1/doMeterReadingRecord") == 0) return THttpPath::Readings;
  if (std::strcmp(path, "/v1/queryPreposeRoom") == 0) return THttpPath::DeviceList;
  return THttpPath::Other;
}

namespace {

// The series of every family, in the order the families are registered (the order of the text).

void AddPortSeries(TMetricsRegistry& r, const std::array<TPortMetrics, kPortCount>& ports) {
  constexpr const char* kPortLabels[kPortCount] = {R"(port="gateway")", R"(port="device")"};
  for (std::size_t i = 0; i < kPortCount; ++i) {
    r.Add("vantrel_port_listening", "1 while the port listens for connections.", ports[i].listening, kPortLabels[i]);
  }
  for (std::size_t i = 0; i < kPortCount; ++i) {
    r.Add("vantrel_links_up", "Connections open on the port.", ports[i].linksUp, kPortLabels[i]);
  }
  for (std::size_t i = 0; i < kPortCount; ++i) {
    r.Add("vantrel_connections_accepted_total", "Connections admitted on the port.", ports[i].accepted, kPortLabels[i]);
  }
  for (std::size_t i = 0; i < kPortCount; ++i) {
    const std::string port = kPortLabels[i];
    constexpr const char* help = "Connections closed at once or cut by a bound, by the bound.";
    r.Add("vantrel_connections_refused_total", help, ports[i].refusedPortCap, port + R"(,cap="port")");
    r.Add("vantrel_connections_refused_total", help, ports[i].refusedAddressCap, port + R"(,cap="address")");
    r.Add("vantrel_connections_refused_total", help, ports[i].refusedDescriptors, port + R"(,cap="descriptors")");
    r.Add("vantrel_connections_refused_total", help, ports[i].registerTimeOuts, port + R"(,cap="register_timeout")");
  }
  for (std::size_t i = 0; i < kPortCount; ++i) {
    r.Add("vantrel_meter_replies_refused_total",
          "Valid meter replies dropped, unread: they came on a connection that is not their meter's link.",
          ports[i].repliesRefused, kPortLabels[i]);
    r.Add("vantrel_commands_queued_bytes", "Bytes of the commands waiting on the port's links, as its bound counts them.",
          ports[i].commandBytes, kPortLabels[i]);
  }
}

void AddRegistrySeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_gateways_known", "Gateways in the registry.", m.gatewaysKnown);
  r.Add("vantrel_gateways_bound", "Gateways in the registry with a connection.", m.gatewaysBound);
  r.Add("vantrel_meters_known", "Meters in the device list.", m.metersKnown);
  r.Add("vantrel_meters_bound", "Meters reachable now: their own 4G link, or their gateway's, is up.", m.metersBound);
}

void AddCommandSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_commands_queued", "Commands waiting on every link, those in flight included.", m.commandsQueued);
  r.Add("vantrel_commands_in_flight", "Commands sent and waiting for the meter's reply.", m.commandsInFlight);
  r.Add("vantrel_commands_answered_total", "Answers to commands, the platform's and the service's own, by code.",
        m.answeredOk, R"(code="200")");
  r.Add("vantrel_commands_answered_total", "", m.answeredFailed, R"(code="401")");
  r.Add("vantrel_commands_given_up_total", "Commands given up after their sends went unanswered.", m.givenUp);
  r.Add("vantrel_command_round_trip_seconds", "From a command's last send to the meter's reply.", m.roundTrip);
}

void AddSendQueueSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_send_queue_depth", "Replies waiting to be written to the platform's WebSocket.", m.sendQueueDepth);
  r.Add("vantrel_send_queue_oldest_seconds", "Age of the oldest reply waiting (0 when none waits).",
        m.sendQueueOldest);
  r.Add("vantrel_replies_dropped_total", "Replies dropped while waiting, by the bound they passed.", m.droppedByCount,
        R"(bound="count")");
  r.Add("vantrel_replies_dropped_total", "", m.droppedByAge, R"(bound="age")");
  r.Add("vantrel_replies_dropped_total", "", m.droppedByBytes, R"(bound="bytes")");
  r.Add("vantrel_send_queue_bytes", "Bytes of the replies waiting to be written to the platform's WebSocket.",
        m.sendQueueBytes);
}

void AddReadingSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_readings_stored_total", "Readings written to the database.", m.readingsStored);
  r.Add("vantrel_readings_refused_total", "Readings not stored: the writer's queue was full or had ended.",
        m.readingsRefused);
  r.Add("vantrel_readings_waiting", "Readings waiting for the database or being written.", m.readingsWaiting);
  r.Add("vantrel_reading_batches_total", "Batches of readings committed.", m.readingsBatches);
  r.Add("vantrel_reading_batches_failed_total", "Batches of readings the database refused (tried again).",
        m.readingsFailedBatches);
  r.Add("vantrel_reading_batch_last_seconds", "How long the last committed batch took.", m.readingsLastBatchSeconds);
}

void AddPlatformSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_platform_connected", "1 while the platform's WebSocket is open.", m.platformConnected);
  r.Add("vantrel_platform_connects_total", "WebSocket connections made to the platform (the first and each reconnection).",
        m.platformConnects);
  constexpr const char* kPathLabels[kHttpPathCount] = {R"(path="/v1/hearter")", R"(path="/v1/doMeterReadingRecord")",
                                                       R"(path="/v1/queryPreposeRoom")", R"(path="other")"};
  for (std::size_t i = 0; i < kHttpPathCount; ++i) {
    constexpr const char* help = "HTTPS calls to the platform by path and result.";
    r.Add("vantrel_https_calls_total", help, m.http[i].ok, std::string(kPathLabels[i]) + R"(,result="reply")");
    r.Add("vantrel_https_calls_total", help, m.http[i].failed, std::string(kPathLabels[i]) + R"(,result="failed")");
  }
}

void AddDatabaseSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_database_errors_total", "Database statements that failed.", m.dbErrors);
  r.Add("vantrel_database_retries_total", "Statements run again on a fresh connection after a lost one.", m.dbRetries);
  r.Add("vantrel_database_up", "1 when the health check's last probe of the database answered in time.", m.dbUp);
  r.Add("vantrel_database_probe_age_seconds", "Seconds since the database last answered a probe (-1: never).",
        m.dbProbeAge);
  r.Add("vantrel_database_write_failing",
        "1 while the database's last write failed on its file (SQLite: disk full, read-only, I/O error).",
        m.dbWriteFailing);
}

void AddLogSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_log_lines_dropped_total",
        "Log lines not written, by reason: the log's queue over its bound, or a failed write of the file.",
        m.logLinesDropped, R"(reason="queue")");
  r.Add("vantrel_log_lines_dropped_total", "", m.logLinesLost, R"(reason="write")");
  r.Add("vantrel_log_bytes_lost_total", "Bytes of log lines lost because their write failed (UTF-16, as in the file).",
        m.logBytesLost);
  r.Add("vantrel_log_write_failing", "Logs whose last write failed (0 while every log writes).", m.logWriteFailing);
}

void AddWorkerSeries(TMetricsRegistry& r, const std::array<TWorkerMetrics, kWorkerCount>& workers) {
  constexpr const char* kWorkerLabels[kWorkerCount] = {R"(worker="task")", R"(worker="platform")", R"(worker="send")"};
  for (std::size_t i = 0; i < kWorkerCount; ++i) {
    r.Add("vantrel_worker_last_cycle_seconds", "Seconds since the worker's last cycle ended (-1: not running).",
          workers[i].lastCycleAge, kWorkerLabels[i]);
  }
  for (std::size_t i = 0; i < kWorkerCount; ++i) {
    r.Add("vantrel_worker_cycles_total", "Cycles the worker ended.", workers[i].cycles, kWorkerLabels[i]);
  }
}

// The process and the endpoint itself.
void AddProcessSeries(TMetricsRegistry& r, const TServiceMetrics& m) {
  r.Add("vantrel_uptime_seconds", "Seconds since the service started.", m.uptime);
  r.Add("vantrel_build_info", "The service's version, in its label; always 1.", m.buildInfo,
        "version=\"" + EscapeLabelValue(GetFileVersionStr()) + "\"");
  r.Add("vantrel_metrics_sample_age_seconds", "Seconds since the service thread last sampled the gauges.",
        m.sampleAge);
  r.Add("vantrel_metrics_scrapes_total", "Requests the metrics endpoint answered.", m.scrapes);
  r.Add("vantrel_metrics_connections_refused_total",
        "Connections to the metrics endpoint closed at its cap: the oldest still sending its request, or a new one.",
        m.endpointRefused);
  r.Add("vantrel_metrics_bad_requests_total", "Requests to the metrics endpoint refused (too large, malformed, slow).",
        m.endpointBadRequests);
}

}  // namespace

TServiceMetrics::TServiceMetrics() {
  AddPortSeries(fRegistry, ports);
  AddRegistrySeries(fRegistry, *this);
  AddCommandSeries(fRegistry, *this);
  AddSendQueueSeries(fRegistry, *this);
  AddReadingSeries(fRegistry, *this);
  AddPlatformSeries(fRegistry, *this);
  AddDatabaseSeries(fRegistry, *this);
  AddLogSeries(fRegistry, *this);
  AddWorkerSeries(fRegistry, workers);
  buildInfo.Set(1);
  AddProcessSeries(fRegistry, *this);
}

// The static local is built by whichever thread calls first; C++ makes other callers wait until
// the constructor has finished, so none sees a half-filled registry. The constructor must not call
// this function itself, since re-entering the initialisation of a static is undefined.
TServiceMetrics& ServiceMetrics() {
  static TServiceMetrics metrics;
  return metrics;
}

}  // namespace vantrel::metrics
