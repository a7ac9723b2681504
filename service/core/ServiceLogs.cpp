#include "service/core/ServiceLogs.h"

#include "service/core/AppPath.h"
#include "service/core/RunPara.h"

namespace vantrel {

THSLog* GLogSys = nullptr;
THSLog* GLogGateway = nullptr;
THSLog* GLogDevice = nullptr;
THSLog* GLogWS = nullptr;
THSLog* GLogBusiness = nullptr;

std::shared_ptr<TLogFolderBudget> TServiceLogs::BudgetFor(const TLogOptions& options) {
  if (options.folderBudget) return options.folderBudget;
  const std::filesystem::path folder =
      options.folder.empty() ? TAppPara::HomePath() / "log" : options.folder;
  const auto megabytes = static_cast<std::uint64_t>(TLimitPara{}.iLogFolderMaxMB);
  return std::make_shared<TLogFolderBudget>(folder, megabytes * 1024 * 1024,
                                            options.clock != nullptr ? *options.clock : SystemClock());
}

TLogOptions TServiceLogs::WithBudget(TLogOptions options, const std::shared_ptr<TLogFolderBudget>& budget) {
  options.folderBudget = budget;
  return options;
}

TServiceLogs::TServiceLogs(const TLogOptions& options)
    : fBudget(BudgetFor(options)),
      fSys(std::make_unique<THSLog>("SYS.log", true, WithBudget(options, fBudget))),
      fGateway(std::make_unique<THSLog>("GATAWAY.log", true, WithBudget(options, fBudget))),
      fDevice(std::make_unique<THSLog>("DEVICE.log", true, WithBudget(options, fBudget))),
      fWS(std::make_unique<THSLog>("WS.log", true, WithBudget(options, fBudget))),
      fBusiness(std::make_unique<THSLog>("Business.log", true, WithBudget(options, fBudget))) {
  // The globals are set only after all five logs exist, so a log constructor that throws leaves
  // them untouched.
  fBudget->SetReportLog(fSys.get());
  GLogSys = fSys.get();
  GLogGateway = fGateway.get();
  GLogDevice = fDevice.get();
  GLogWS = fWS.get();
  GLogBusiness = fBusiness.get();
}

TServiceLogs::~TServiceLogs() {
  GLogSys = GLogGateway = GLogDevice = GLogWS = GLogBusiness = nullptr;
  fBudget->SetReportLog(nullptr);  // compressions of the other logs may still end after SYS.log
  // Explicit resets are needed for this order: members left to themselves would be destroyed in
  // reverse, SYS.log last.
  fSys.reset();
  fGateway.reset();
  fDevice.reset();
  fWS.reset();
  fBusiness.reset();
}

void TServiceLogs::SetLevel(std::uint8_t level) {
  for (THSLog* log : {fSys.get(), fGateway.get(), fDevice.get(), fWS.get()}) log->SetLevel(level);
}

void TServiceLogs::FlushAll() {
  for (THSLog* log : {fSys.get(), fGateway.get(), fDevice.get(), fWS.get(), fBusiness.get()}) log->Flush();
}

}  // namespace vantrel

namespace vantrel {

void TServiceLogs::SetFolderMaxMB(std::int32_t megabytes) {
  // Zero and negative sizes become 0, as a negative one would turn into a huge unsigned number.
  // The cast comes before the multiplication to avoid 32-bit overflow.
  fBudget->SetMaxBytes(megabytes > 0 ? static_cast<std::uint64_t>(megabytes) * 1024 * 1024 : 0);
}

}  // namespace vantrel
