/*
 * Turns a set of gauges into one health verdict and its text. CheckHealth collects reasons in a
 * list, and an empty list is what makes the report healthy. The age of the last sample decides
 * first whether the port and worker gauges are consulted at all; the database and write-failure
 * gauges are checked in every case.
 */
#include "service/metrics/HealthCheck.h"

#include <fmt/format.h>

#include <vector>

namespace vantrel {

namespace {

// "cannot write to /home/log", or "cannot write" when the folder is not known.
std::string CannotWrite(const std::string& folder) {
  return folder.empty() ? std::string("cannot write") : "cannot write to " + folder;
}

}  // namespace

THealthReport CheckHealth(const metrics::TServiceMetrics& m, double sampleAge, const THealthLimits& limits,
                          const THealthFolders& folders) {
  std::vector<std::string> reasons;
  // Port and worker gauges are only as fresh as the last sample, so a missing or stale sample
  // gives one reason in place of theirs. The limit itself still passes: with 10 s, an age of 10.0
  // is accepted.
  if (sampleAge < 0) {
    reasons.emplace_back("service: starting");
  } else if (sampleAge > static_cast<double>(limits.sampleStale.count())) {
    reasons.push_back(fmt::format("service thread: no pass for {:.0f} s", sampleAge));
  } else {
    // Indexed together with m.ports, so the names must keep that array's order.
    constexpr const char* kPortNames[metrics::kPortCount] = {"gateway", "device"};
    for (std::size_t i = 0; i < metrics::kPortCount; ++i) {
      if (m.ports[i].listening.Value() < 1) reasons.push_back(fmt::format("{} port: not listening", kPortNames[i]));
    }
    constexpr const char* kWorkerNames[metrics::kWorkerCount] = {"task", "platform", "send"};
    for (std::size_t i = 0; i < metrics::kWorkerCount; ++i) {
      const double age = m.workers[i].lastCycleAge.Value();
      // SampleWorkers sets -1 for an absent worker or one without a finished loop.
      if (age < 0) {
        reasons.push_back(fmt::format("{} worker: not running", kWorkerNames[i]));
      } else if (age > static_cast<double>(limits.workerStale.count())) {
        reasons.push_back(fmt::format("{} worker: no cycle for {:.0f} s", kWorkerNames[i], age));
      }
    }
  }
  if (m.dbUp.Value() < 1) {
    const double age = m.dbProbeAge.Value();
    reasons.push_back(age < 0 ? std::string("database: no answer yet")
                              : fmt::format("database: no answer for {:.0f} s", age));
  }
  // Lines or readings are being lost: a reason, though a restart would not make room on the disk.
  if (const double failing = m.logWriteFailing.Value(); failing >= 1) {
    reasons.push_back(fmt::format("log folder: {} ({:.0f} {})", CannotWrite(folders.log), failing,
                                  failing >= 2 ? "logs" : "log"));
  }
  if (m.dbWriteFailing.Value() >= 1) reasons.push_back("database folder: " + CannotWrite(folders.database));
  THealthReport report;
  // Decided before the platform line is appended, so that line cannot affect the verdict.
  report.healthy = reasons.empty();
  for (const std::string& reason : reasons) report.text += reason + "\n";
  if (report.healthy) report.text = "ok\n";
  report.text += m.platformConnected.Value() >= 1 ? "platform: connected\n" : "platform: not connected\n";
  return report;
}

}  // namespace vantrel
