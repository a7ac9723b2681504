// The service's five process-wide logs. TServiceLogs owns them; main creates one before anything
// else and keeps it until the process ends. The G... pointers are set and cleared only by its
// constructor and destructor (on the main thread, while no other thread runs) and are null when no
// logs exist, as in most unit tests; write through WriteLog/WriteLogF, which accept null.
// The five share one budget for their folder (size and daily age clean-up), whose removals are
// noted in SYS.log; other logs of the folder (SQLConnPool.log) join it through FolderBudget().
#pragma once

#include <memory>

#include "service/core/LogFile.h"
#include "service/core/LogFolderBudget.h"

namespace vantrel {

extern THSLog* GLogSys;       // SYS.log: host, core, TCP services, registries, every error line
extern THSLog* GLogGateway;   // GATAWAY.log: gateway links
extern THSLog* GLogDevice;    // DEVICE.log: meter links
extern THSLog* GLogWS;        // WS.log: the WebSocket client
extern THSLog* GLogBusiness;  // Business.log: the business flow, always at level 6

class TServiceLogs {
 public:
  explicit TServiceLogs(const TLogOptions& options = {});
  ~TServiceLogs();  // frees the logs in the order they were created
  TServiceLogs(const TServiceLogs&) = delete;
  TServiceLogs& operator=(const TServiceLogs&) = delete;

  // Sets the level of the four logs that follow the configured level (not Business.log).
  void SetLevel(std::uint8_t level);
  void FlushAll();
  // The size budget of the log folder in MiB (iLogFolderMaxMB); the logs keep to it as they roll.
  void SetFolderMaxMB(std::int32_t megabytes);
  const std::shared_ptr<TLogFolderBudget>& FolderBudget() const { return fBudget; }

 private:
  static std::shared_ptr<TLogFolderBudget> BudgetFor(const TLogOptions& options);
  static TLogOptions WithBudget(TLogOptions options, const std::shared_ptr<TLogFolderBudget>& budget);

  std::shared_ptr<TLogFolderBudget> fBudget;  // before the logs, which share it
  std::unique_ptr<THSLog> fSys, fGateway, fDevice, fWS, fBusiness;
};

}  // namespace vantrel
