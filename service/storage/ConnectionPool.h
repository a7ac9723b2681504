// TSQLConnPool: the service's only way to its database. Reads config/Database.ini, keeps up to
// MaxPoolSize connections (opened on demand, closed when idle or old), and runs one statement per
// call on a connection of its own. Every value reaches a statement as a bound parameter: markers in
// the statement text are ":name" (bound in the order they appear), values come with the call.
//
// A server connection reads and writes with a time-out of ExecTimeOut, so a statement never waits
// for a database that stopped answering for longer than that (on SQLite, ExecTimeOut bounds the wait
// for another connection's write lock). A connection lost in a statement
// (server restarted, connection killed, time-out) is opened again and the statement run once more;
// a second failure fails the statement with its log line.
//
// A SQLite database whose files refuse a write (a full disk, a read-only folder) sets the metric
// vantrel_database_write_failing, which the health check reports, until a write works again.
//
// One pool per process, created by main before the application core. Any thread may call every
// operation at once. No operation throws: failures are logged (SQLConnPool.log, error level) and
// returned as the failure value.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/core/Clock.h"
#include "service/core/Mutex.h"
#include "service/core/ServiceMetrics.h"
#include "service/storage/DataSet.h"
#include "service/storage/DatabaseSettings.h"

namespace soci {
class session;
}

namespace vantrel {

class THSLog;

struct TPoolOptions {
  std::filesystem::path appPath;  // empty: the service's AppPath
  THSLog* log = nullptr;          // SQLConnPool.log; null writes nowhere
  // Where the errors, retries and a failing write are counted (null: not counted).
  metrics::TServiceMetrics* metrics = nullptr;
};

class TSQLConnPool {
 public:
  // CreatePool: reads Database.ini and defines the pool. No connection is opened yet, so an
  // unreachable database does not stop the service from starting. `clock` measures the idle and age
  // limits of connections.
  TSQLConnPool(TDataBaseChannel channel, TClock& clock, TPoolOptions options = {});
  ~TSQLConnPool();
  TSQLConnPool(const TSQLConnPool&) = delete;
  TSQLConnPool& operator=(const TSQLConnPool&) = delete;

  // Reads section [LOCAL] of `iniFile`; a missing file or key gives the default. Always true.
  static bool GetParameter(TDataBaseChannel channel, const std::filesystem::path& iniFile, TDBConfig& rConfig);

  // Each failed statement's reason, on the calling thread, beside its log line (the self-check,
  // which has no log). Set before the pool is shared with other threads.
  void SetFailureSink(std::function<void(const std::string&)> sink) { fOnFailure = std::move(sink); }

  std::string GetDbType() const { return fConfig.DriverID; }
  TDbKind Kind() const { return fKind; }
  const TDBConfig& Config() const { return fConfig; }
  // What the database is called in the connection: the file path for SQLite, the schema name else.
  const std::string& DatabaseName() const { return fDatabaseName; }

  // Connections held (in use and idle), in use, and idle.
  int PoolCount() const;
  int PoolActiveCount() const;
  int PoolFreeCount() const;

  // A query's JSON form; empty text on failure.
  std::string SQLQuery(const std::string& SQLStr, const TSqlParams& params, bool bNeedRecordLog);
  // A query's whole result into `ACliDataSet`, which keeps its former content on failure.
  bool SQLQuery(const std::string& SQLStr, const TSqlParams& params, TDataSet& ACliDataSet, bool bNeedRecordLog);
  // A statement that returns no rows. An empty statement gives false and logs nothing.
  bool SQLExec(const std::string& SQLStr, const TSqlParams& params, bool bNeedRecordLog);
  // As the data-set form of SQLQuery, with its own log lines.
  bool SQLExec(const std::string& SQLStr, const TSqlParams& params, TDataSet& ACliDataSet, bool bNeedRecordLog);
  // Runs one statement that returns no rows once per element of `rows` (each the values of its
  // markers; every row binds the same kinds of value as the first), prepared once, all in one
  // transaction: true when every row ran and the transaction committed; on failure nothing is kept
  // and one line "SQLExec Err ..." is logged. An empty statement gives false and logs nothing; no
  // rows give true.
  bool SQLExecBatch(const std::string& SQLStr, const std::vector<TSqlParams>& rows, bool bNeedRecordLog);
  // Calls a stored procedure (MySQL/MariaDB; other databases report that they have none). Each input
  // or input-output parameter of the procedure takes the value of the same name from `inParams`
  // (NULL when absent); with AHaveRet, sResult is the last output parameter's value as text.
  bool SQLExecPro(const std::string& spName, const std::vector<TProcParam>& inParams, std::string& sResult,
                  bool AHaveRet, bool bNeedRecordLog);

 private:
  class TLease;
  struct TIdle {
    std::unique_ptr<soci::session> session;
    TClock::SteadyTime opened;
    TClock::SteadyTime idleSince;
  };

  TLease Acquire();
  void Release(std::unique_ptr<soci::session> session, TClock::SteadyTime opened, bool healthy);
  std::unique_ptr<soci::session> Open();
  void Log(int level, std::string text);
  // Runs one statement: `writes` when it changes the database (its success ends a write failure).
  template <typename Work>
  bool Run(const char* errorTag, const std::string& what, bool writes, Work&& work);
  // SQLite: a statement refused by its files sets vantrel_database_write_failing; the next write that
  // works clears it (with one line).
  void NoteOutcome(bool writes, const std::exception* failure);

  TPoolOptions fOptions;
  std::function<void(const std::string&)> fOnFailure;
  TClock& fClock;
  TDBConfig fConfig;
  TDbKind fKind = TDbKind::Unknown;
  std::string fDatabaseName;

  mutable TMutex fLock;
  TCondition fReturned;
  std::vector<TIdle> fIdle GUARDED_BY(fLock);
  int fInUse GUARDED_BY(fLock) = 0;
  std::atomic<bool> fWriteFailing{false};  // SQLite's files refused the last write
};

}  // namespace vantrel
