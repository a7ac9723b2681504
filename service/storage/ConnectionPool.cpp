#include "service/storage/ConnectionPool.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <fmt/format.h>

#include "service/core/ServiceMetrics.h"
#include "service/core/AppPath.h"
#include "service/core/DebugOutput.h"
#include "service/core/LogFile.h"
#include "service/core/Utf8Path.h"
#include "service/storage/OdbcConnectionText.h"
#include "service/storage/PoolLease.h"
#include "service/storage/SqlStatements.h"
#include "service/storage/os/DatabaseBackends.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

// Idle connections are closed after this long; any connection after kExpire.
constexpr auto kCleanupTimeout = 36000ms;
constexpr auto kExpireTimeout = 300000ms;
// A caller waits this long for a connection when MaxPoolSize are in use.
constexpr auto kAcquireWait = 10s;
// A connection idle for longer is checked (and reconnected) before it is used.
constexpr auto kCheckAfterIdle = 5s;
// A time-out in milliseconds as the whole seconds a server connection takes: rounded up, at least 1.
int TimeOutSeconds(std::int32_t ms) {
  return std::max(1, static_cast<int>((std::int64_t{ms} + 999) / 1000));
}

}  // namespace

TSQLConnPool::TSQLConnPool(TDataBaseChannel channel, TClock& clock, TPoolOptions options)
    : fOptions(std::move(options)), fClock(clock) {
  if (fOptions.appPath.empty()) fOptions.appPath = TAppPara::HomePath();
  Log(6, "创建数据库连接池 ");
  Log(6, "读取配置文件信息 ");
  GetParameter(channel, fOptions.appPath / "config" / "Database.ini", fConfig);
  Log(6, "初始化连接 ");
  fKind = DbKindOf(fConfig.DriverID);
  if (fKind == TDbKind::SQLite) {
    // SQLite takes its file name in UTF-8 (a Chinese home folder on Windows included).
    fDatabaseName = Utf8OfPath(fOptions.appPath / "config" / PathFromUtf8(fConfig.Database));
    Log(6, fmt::format("Server:{}  Database:{}  ", fConfig.Server, fDatabaseName));
  } else {
    // A server database is named by sDataName alone.
    fDatabaseName = fConfig.Database;
    Log(6, fmt::format("Server:{}  Port:{}  Database:{}  ", fConfig.Server, fConfig.Port, fDatabaseName));
  }
  if (fConfig.MaxPoolSize < 1) fConfig.MaxPoolSize = 1;
}

TSQLConnPool::~TSQLConnPool() = default;
bool TSQLConnPool::GetParameter(TDataBaseChannel /*channel*/, const std::filesystem::path& iniFile,
                                TDBConfig& rConfig) {
  rConfig = ReadDatabaseSettings(iniFile);
  return true;
}

void TSQLConnPool::Log(int level, std::string text) {
  WriteLog(fOptions.log, static_cast<TQLogLevel>(level), std::move(text));
}

int TSQLConnPool::PoolCount() const {
  TLockGuard lock(fLock);
  return fInUse + static_cast<int>(fIdle.size());
}

int TSQLConnPool::PoolActiveCount() const {
  TLockGuard lock(fLock);
  return fInUse;
}

int TSQLConnPool::PoolFreeCount() const {
  TLockGuard lock(fLock);
  return static_cast<int>(fIdle.size());
}

std::unique_ptr<soci::session> TSQLConnPool::Open() {
  switch (fKind) {
    case TDbKind::SQLite: {
      // The connection text takes the path in double quotes and has no escape for a quote in it.
      if (fDatabaseName.find('"') != std::string::npos) {
        throw soci::soci_error("the database path must not contain a double quote: " + fDatabaseName);
      }
      // A statement waits at most ExecTimeOut for another connection's write lock.
      auto s = std::make_unique<soci::session>(
          *soci::factory_sqlite3(),
          fmt::format("db=\"{}\" timeout={}", fDatabaseName, TimeOutSeconds(fConfig.ExecTimeOut)));
      // WAL: a killed process never leaves a half-written database, and readers never block the
      // writer. FULL makes every committed write durable before the call returns.
      *s << "PRAGMA journal_mode=WAL";
      *s << "PRAGMA synchronous=FULL";
      *s << "PRAGMA locking_mode=NORMAL";
      *s << "PRAGMA temp_store=memory";
      return s;
    }
    case TDbKind::MySQL: {
      // Texts are UTF-8 throughout this system, so the connection speaks utf8mb4.
      const os::TServerLogin login{fConfig.Server == "(local)" ? "127.0.0.1" : fConfig.Server, fConfig.Port,
                                   fConfig.Database, fConfig.User_Name, fConfig.Password,
                                   TimeOutSeconds(fConfig.ConnTimeOut), TimeOutSeconds(fConfig.ExecTimeOut)};
      if (!fConfig.OdbcDriver.empty()) return os::OpenOdbcSession(MySqlOdbcText(login, fConfig.OdbcDriver));
      return os::OpenMySqlSession(login);
    }
    case TDbKind::MSSQL: {
      const os::TServerLogin login{fConfig.Server == "(local)" ? "localhost" : fConfig.Server, fConfig.Port,
                                   fConfig.Database, fConfig.User_Name, fConfig.Password,
                                   TimeOutSeconds(fConfig.ConnTimeOut), TimeOutSeconds(fConfig.ExecTimeOut)};
      return os::OpenOdbcSession(
          MsSqlOdbcText(login, fConfig.OdbcDriver.empty() ? kDefaultMsSqlOdbcDriver : fConfig.OdbcDriver));
    }
    case TDbKind::Unknown: break;
  }
  throw soci::soci_error("unsupported database type \"" + fConfig.DriverID + "\"");
}

TSQLConnPool::TLease TSQLConnPool::Acquire() {
  std::vector<TIdle> retired;  // closed after the lock is released
  std::optional<TIdle> taken;
  {
    TLockGuard lock(fLock);
    // The wait for a free connection only bounds how long a caller is held up; it runs on the real
    // clock so that a caller can never hang on a clock that tests do not move.
    const auto deadline = std::chrono::steady_clock::now() + kAcquireWait;
    for (;;) {
      const auto now = fClock.Steady();
      std::erase_if(fIdle, [&](TIdle& i) {
        if (now - i.idleSince < kCleanupTimeout && now - i.opened < kExpireTimeout) return false;
        retired.push_back(std::move(i));
        return true;
      });
      if (!fIdle.empty()) {
        taken = std::move(fIdle.back());
        fIdle.pop_back();
        break;
      }
      if (fInUse < fConfig.MaxPoolSize) break;
      if (fReturned.WaitUntil(fLock, deadline) == std::cv_status::timeout && fIdle.empty() &&
          fInUse >= fConfig.MaxPoolSize) {
        throw soci::soci_error(fmt::format("no free connection: all {} in use", fConfig.MaxPoolSize));
      }
    }
    ++fInUse;
  }
  retired.clear();

  try {
    if (taken) {
      if (fClock.Steady() - taken->idleSince >= kCheckAfterIdle && fKind != TDbKind::SQLite &&
          !taken->session->is_connected()) {
        DebugOutput("FrieDac Conn Lost ");
        taken->session->reconnect();
        DebugOutput("FrieDac Conn Recover - ");
      }
      return TLease(*this, std::move(taken->session), taken->opened);
    }
    auto session = Open();
    return TLease(*this, std::move(session), fClock.Steady());
  } catch (...) {
    {
      TLockGuard lock(fLock);
      --fInUse;
    }
    fReturned.NotifyOne();
    throw;
  }
}

void TSQLConnPool::Release(std::unique_ptr<soci::session> session, TClock::SteadyTime opened, bool healthy) {
  const auto now = fClock.Steady();
  {
    TLockGuard lock(fLock);
    --fInUse;
    if (session && healthy && now - opened < kExpireTimeout) {
      fIdle.push_back({std::move(session), opened, now});
    }
  }
  fReturned.NotifyOne();
  // A dropped connection closes here, outside the lock.
}

namespace {

// Whether SQLite refused a statement because of its files: the disk is full, the file or its folder
// is read-only, an I/O error, or the file (or its journal) cannot be opened or made.
bool IsFileFailure(const std::exception& e) {
  const auto* failure = dynamic_cast<const soci::sqlite3_soci_error*>(&e);
  if (failure == nullptr) return false;
  switch (failure->result() & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN: return true;
    default: return false;
  }
}

}  // namespace

void TSQLConnPool::NoteOutcome(bool writes, const std::exception* failure) {
  if (fKind != TDbKind::SQLite) return;
  if (failure != nullptr) {
    if (!IsFileFailure(*failure)) return;
    fWriteFailing.store(true);
    if (fOptions.metrics != nullptr) fOptions.metrics->dbWriteFailing.Set(1);
    return;
  }
  if (!writes || !fWriteFailing.exchange(false)) return;
  if (fOptions.metrics != nullptr) fOptions.metrics->dbWriteFailing.Set(0);
  Log(6, fmt::format("[DB]写入恢复 - {}", fDatabaseName));
}

template <typename Work>
bool TSQLConnPool::Run(const char* errorTag, const std::string& what, bool writes, Work&& work) {
  try {
    TLease lease = Acquire();
    for (int attempt = 1;; ++attempt) {
      try {
        work(lease.Session());
        NoteOutcome(writes, nullptr);
        return true;
      } catch (const std::exception& e) {
        DebugOutput(std::string("FrieDac Conn Error - ") + e.what());
        // A connection lost in the statement is opened again and the statement runs once more; a
        // statement that failed on a working connection is not repeated.
        if (attempt == 1 && lease.ReconnectIfLost()) {
          if (fOptions.metrics != nullptr) fOptions.metrics->dbRetries.Add();
          continue;
        }
        if (fOptions.metrics != nullptr) fOptions.metrics->dbErrors.Add();
        NoteOutcome(writes, &e);
        Log(3, fmt::format("{} Err {} - {}", errorTag, e.what(), what));
        if (fOnFailure) fOnFailure(e.what());
        return false;
      }
    }
  } catch (const std::exception& e) {
    if (fOptions.metrics != nullptr) fOptions.metrics->dbErrors.Add();
    NoteOutcome(writes, &e);
    DebugOutput(std::string("FrieDac Conn Error - ") + e.what());
    Log(3, fmt::format("{} Err {} - {}", errorTag, e.what(), what));
    if (fOnFailure) fOnFailure(e.what());
  } catch (...) {
    if (fOptions.metrics != nullptr) fOptions.metrics->dbErrors.Add();
    Log(3, fmt::format("{} Err {} - {}", errorTag, "unknown error", what));
    if (fOnFailure) fOnFailure("unknown error");
  }
  return false;
}

std::string TSQLConnPool::SQLQuery(const std::string& SQLStr, const TSqlParams& params, bool bNeedRecordLog) {
  if (bNeedRecordLog) Log(6, "SQLQuery(Json) Result " + SQLStr);
  std::string json;
  Run("SQLQuery(Json)", SQLStr, false, [&](soci::session& s) {
    TDataSet ds;
    RunStatement(s, fKind, SQLStr, params, &ds);
    json = DataSetToJson(ds);
  });
  return json;
}

bool TSQLConnPool::SQLQuery(const std::string& SQLStr, const TSqlParams& params, TDataSet& ACliDataSet,
                            bool bNeedRecordLog) {
  if (bNeedRecordLog) Log(6, "SQLQuery(ClientDataSet) Result " + SQLStr);
  return Run("SQLQuery(ClientDataSet)", SQLStr, false,
             [&](soci::session& s) { RunStatement(s, fKind, SQLStr, params, &ACliDataSet); });
}

bool TSQLConnPool::SQLExec(const std::string& SQLStr, const TSqlParams& params, bool bNeedRecordLog) {
  if (SQLStr.empty()) return false;
  if (bNeedRecordLog) Log(6, "SQLExec - " + SQLStr);
  return Run("SQLExec", SQLStr, true, [&](soci::session& s) { RunStatement(s, fKind, SQLStr, params, nullptr); });
}

bool TSQLConnPool::SQLExec(const std::string& SQLStr, const TSqlParams& params, TDataSet& ACliDataSet,
                           bool bNeedRecordLog) {
  if (SQLStr.empty()) return false;
  if (bNeedRecordLog) Log(6, "SQLExec - " + SQLStr);
  return Run("SQLExec", SQLStr, true, [&](soci::session& s) { RunStatement(s, fKind, SQLStr, params, &ACliDataSet); });
}

bool TSQLConnPool::SQLExecBatch(const std::string& SQLStr, const std::vector<TSqlParams>& rows,
                                bool bNeedRecordLog) {
  if (SQLStr.empty()) return false;
  if (bNeedRecordLog) Log(6, "SQLExec - " + SQLStr);
  if (rows.empty()) return true;
  return Run("SQLExec", SQLStr, true, [&](soci::session& s) { RunBatch(s, SQLStr, rows); });
}
bool TSQLConnPool::SQLExecPro(const std::string& spName, const std::vector<TProcParam>& inParams,
                              std::string& sResult, bool AHaveRet, bool bNeedRecordLog) {
  if (spName.empty()) return false;
  if (bNeedRecordLog) Log(6, "SQLExecPro - " + spName);
  return Run("SQLExecPro", spName, true, [&](soci::session& s) {
    CallProcedure(s, fKind, fConfig.DriverID, spName, inParams, sResult, AHaveRet);
  });
}

}  // namespace vantrel
