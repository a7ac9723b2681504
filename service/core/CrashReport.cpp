#include "service/core/CrashReport.h"

#include <fmt/format.h>

#include "service/core/DateTime.h"
#include "service/core/Guard.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/os/FatalSignals.h"
#include "service/core/Utf8Path.h"

namespace vantrel {

bool InstallCrashReport(const std::filesystem::path& home) {
  return Contract("InstallCrashReport", false, [&] {
    // The home folder as a site names it: without the trailing separator AppPath carries.
    const std::filesystem::path folderOfHome = home.has_filename() ? home : home.parent_path();
    const std::string head = fmt::format("version: {}\nhome: {}\nstarted: {}\n", GetFileVersionStr(), Utf8OfPath(folderOfHome),
                                         FormatDateTime(ToLocalTime(SystemClock().Now())));
    const bool installed = os::InstallFatalSignalHandlers(kCrashReportFolder, "vantrel", head);
    std::error_code ec;
    const auto folder = std::filesystem::current_path(ec) / kCrashReportFolder;
    WriteLog(GLogSys, TQLogLevel::llMessage,
             installed ? fmt::format("[崩溃报告]目录 - {}", Utf8OfPath(folder)) : "[崩溃报告]安装 Err");
    return installed;
  });
}

}  // namespace vantrel
