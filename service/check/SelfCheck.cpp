/*
 * Runs the checks in a fixed order and gathers their items into one report, then prints it and
 * turns it into an exit status. The settings are read first because the port, heartbeat and
 * WebSocket checks take their values from them. Problems in the settings do not stop the later
 * checks, which go on with the values that were read.
 */
#include "service/check/SelfCheck.h"

#include <fmt/format.h>

#include "service/check/PlatformCheck.h"
#include "service/check/SettingsCheck.h"
#include "service/check/SiteChecks.h"
#include "service/core/Utf8Path.h"

namespace vantrel::check {

namespace {

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

}  // namespace

TCheckReport RunSelfCheck(const std::filesystem::path& home, TClock& clock,
                          const TSelfCheckOptions& options) {
  TCheckReport report;
  // An exception ends the remaining checks but keeps the items already added; the extra failed
  // "check" item then makes the exit status 1.
  try {
    const TSettings settings = ReadSettings(home);
    report.Add("settings", settings.problems.empty(),
               settings.problems.empty()
                   ? fmt::format("Config.INI and config/Database.ini in {} are read and within bounds", ShownPath(home))
                   : Joined(settings.problems));
    // Only the path is built here, for the port checks to use; nothing is opened or locked at this
    // point.
    const auto lock = home / (options.instanceName + ".lock");
    report.items.push_back(CheckPort("gateway_port", settings.para.iSockPort_Gateway, lock));
    report.items.push_back(CheckPort("device_port", settings.para.iSockPort_Device, lock));
    report.items.push_back(CheckDatabase(home, clock));
    CheckHeartbeat(settings.para, report, clock);
    CheckWebSocket(settings.para, report, options.wsTimeout, clock);
    report.items.push_back(CheckLogFolder(home));
  } catch (const std::exception& e) {
    report.Add("check", false, fmt::format("the check itself failed: {}", e.what()));
  }
  return report;
}

int SelfCheckMain(const std::filesystem::path& home, TClock& clock, bool json, std::ostream& out,
                  const TSelfCheckOptions& options) {
  const TCheckReport report = RunSelfCheck(home, clock, options);
  out << (json ? ReportJson(report) : ReportLines(report));
  out.flush();
  return report.AllPassed() ? 0 : 1;
}

}  // namespace vantrel::check
