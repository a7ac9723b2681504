#include "service/storage/ConnectionPool.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <ctime>
#include <fmt/format.h>

#include "service/core/ServiceMetrics.h"
#include "service/core/AppPath.h"
#include "service/core/DebugOutput.h"
#include "service/core/IniFile.h"
#include "service/core/LogFile.h"
#include "service/core/Utf8Path.h"
#include "service/storage/OdbcConnectionText.h"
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

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TDateTime FromTm(const std::tm& t) {
  TLocalTime lt;
  lt.year = t.tm_year + 1900;
  lt.month = t.tm_mon + 1;
  lt.day = t.tm_mday;
  lt.hour = t.tm_hour;
  lt.minute = t.tm_min;
  lt.second = t.tm_sec;
  return IsValidLocalTime(lt) ? EncodeDateTime(lt) : 0.0;
}

// Binds `params` in marker order. `ints`, `doubles` and `indicators` hold what SOCI refers to
// until the statement has run; they are sized before any element is referenced.
struct TBinder {
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  std::vector<soci::indicator> indicators;
  std::vector<std::size_t> kinds;  // what each marker was bound as (a NULL is bound as a text)

  void Bind(soci::statement& st, const TSqlParams& params) {
    ints.resize(params.size());
    doubles.resize(params.size());
    texts.resize(params.size());
    indicators.assign(params.size(), soci::i_ok);
    kinds.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TSqlParam& p = params[i];
      kinds[i] = p.index();
      if (const auto* v = std::get_if<std::int64_t>(&p)) {
        ints[i] = *v;
        st.exchange(soci::use(ints[i], indicators[i]));
      } else if (const auto* d = std::get_if<double>(&p)) {
        doubles[i] = *d;
        st.exchange(soci::use(doubles[i], indicators[i]));
      } else if (const auto* s = std::get_if<std::string>(&p)) {
        texts[i] = *s;
        st.exchange(soci::use(texts[i], indicators[i]));
      } else {
        indicators[i] = soci::i_null;
        st.exchange(soci::use(texts[i], indicators[i]));
      }
    }
  }

  // New values for the markers bound by Bind, for the next execution of the same statement. A NULL
  // fits any marker; any other value must be of the kind the marker was bound as.
  void Set(const TSqlParams& params) {
    if (params.size() != kinds.size())
      throw soci::soci_error("a row of the batch has another number of values");
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TSqlParam& p = params[i];
      if (std::holds_alternative<std::monostate>(p)) {
        indicators[i] = soci::i_null;
        continue;
      }
      const bool textForNull = kinds[i] == 0 && std::holds_alternative<std::string>(p);
      if (p.index() != kinds[i] && !textForNull)
        throw soci::soci_error("a row of the batch binds another kind of value");
      indicators[i] = soci::i_ok;
      if (const auto* v = std::get_if<std::int64_t>(&p)) {
        ints[i] = *v;
      } else if (const auto* d = std::get_if<double>(&p)) {
        doubles[i] = *d;
      } else {
        texts[i] = std::get<std::string>(p);
      }
    }
  }
};

TFieldType FieldTypeOf(soci::data_type t, TDbKind kind) {
  switch (t) {
    case soci::dt_integer:
    case soci::dt_long_long:
    case soci::dt_unsigned_long_long: return TFieldType::Integer;
    case soci::dt_double: return TFieldType::Float;
    case soci::dt_date: return TFieldType::DateTime;
    case soci::dt_blob: return TFieldType::Blob;
    case soci::dt_string:
    case soci::dt_xml:
    default: return kind == TDbKind::SQLite ? TFieldType::Memo : TFieldType::String;
  }
}

TDbValue ReadValue(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_integer: return static_cast<std::int64_t>(r.get<int>(i));
    case soci::dt_long_long: return static_cast<std::int64_t>(r.get<long long>(i));
    case soci::dt_unsigned_long_long: return static_cast<std::int64_t>(r.get<unsigned long long>(i));
    case soci::dt_double: return r.get<double>(i);
    case soci::dt_date: return TDateTimeValue{FromTm(r.get<std::tm>(i))};
    case soci::dt_string:
    case soci::dt_xml: return r.get<std::string>(i);
    default: throw soci::soci_error("unsupported column type of " + r.get_properties(i).get_name());
  }
}

// Runs a prepared statement with `params` and reads every row into `out` (when given).
void RunStatement(soci::session& s, TDbKind kind, const std::string& sql, const TSqlParams& params, TDataSet* out) {
  soci::row r;
  TBinder binder;
  soci::statement st(s);
  if (out != nullptr) st.exchange(soci::into(r));
  binder.Bind(st, params);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  bool got = st.execute(true);
  if (out == nullptr) return;

  TDataSet result;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& p = r.get_properties(i);
    result.Fields.push_back({p.get_name(), FieldTypeOf(p.get_data_type(), kind)});
  }
  while (got) {
    std::vector<TDbValue>& row = result.Rows.emplace_back();
    row.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) row.push_back(ReadValue(r, i));
    got = st.fetch();
  }
  *out = std::move(result);
}

// Runs a statement once per row, prepared once, in one transaction (rolled back when a row fails).
void RunBatch(soci::session& s, const std::string& sql, const std::vector<TSqlParams>& rows) {
  if (rows.empty()) return;
  soci::transaction tr(s);
  {
    TBinder binder;
    soci::statement st(s);
    binder.Bind(st, rows.front());
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    for (const TSqlParams& row : rows) {
      binder.Set(row);
      st.execute(true);
    }
  }
  tr.commit();
}

}  // namespace

TDbKind DbKindOf(const std::string& driverId) {
  const std::string id = Upper(driverId);
  if (id == "SQLITE") return TDbKind::SQLite;
  if (id == "MYSQL") return TDbKind::MySQL;
  if (id == "MSSQL") return TDbKind::MSSQL;
  return TDbKind::Unknown;
}

// One connection taken from the pool for one statement; goes back (or is dropped when broken) when
// the lease ends.
class TSQLConnPool::TLease {
 public:
  TLease(TSQLConnPool& pool, std::unique_ptr<soci::session> session, TClock::SteadyTime opened)
      : fPool(&pool), fSession(std::move(session)), fOpened(opened) {}
  TLease(TLease&& o) noexcept
      : fPool(std::exchange(o.fPool, nullptr)), fSession(std::move(o.fSession)), fOpened(o.fOpened),
        fHealthy(o.fHealthy) {}
  TLease& operator=(TLease&&) = delete;
  ~TLease() {
    if (fPool != nullptr) fPool->Release(std::move(fSession), fOpened, fHealthy);
  }
  soci::session& Session() { return *fSession; }
  // After a failed statement: keep the connection only if it still works.
  void CheckAfterError() noexcept {
    try {
      fHealthy = fSession && fSession->is_connected();
    } catch (...) {
      fHealthy = false;
    }
    if (!fHealthy) DebugOutput("FrieDac Conn Lost ");
  }
  // After a failed statement: true when the connection had been lost and is open again, so the
  // statement may run once more; false when the statement failed on a working connection, or the
  // connection cannot be opened again (it is then dropped when the lease ends).
  bool ReconnectIfLost() noexcept {
    CheckAfterError();
    if (fHealthy || !fSession) return false;
    try {
      fSession->reconnect();
      fHealthy = true;
      DebugOutput("FrieDac Conn Recover - ");
      return true;
    } catch (const std::exception& e) {
      DebugOutput(std::string("FrieDac Conn Error - ") + e.what());
      return false;
    }
  }

 private:
  TSQLConnPool* fPool;
  std::unique_ptr<soci::session> fSession;
  TClock::SteadyTime fOpened;
  bool fHealthy = true;
};

TSQLConnPool::TSQLConnPool(TDataBaseChannel channel, TPoolOptions options)
    : fOptions(std::move(options)), fClock(fOptions.clock != nullptr ? *fOptions.clock : SystemClock()) {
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
  rConfig = TDBConfig{};
  try {
    const TIniFile ini(iniFile);
    constexpr std::string_view s = "LOCAL";
    rConfig.DriverID = ini.ReadString(s, "sType", rConfig.DriverID);
    if (Upper(rConfig.DriverID) == "SQL SERVER") rConfig.DriverID = "MSSQL";
    rConfig.Server = ini.ReadString(s, "sServer", rConfig.Server);
    rConfig.Port = ini.ReadInteger(s, "iPort", rConfig.Port);
    rConfig.Database = ini.ReadString(s, "sDataName", rConfig.Database);
    rConfig.User_Name = ini.ReadString(s, "sLoginName", rConfig.User_Name);
    rConfig.Password = ini.ReadString(s, "sLoginPW", rConfig.Password);
    rConfig.MinPoolSize = ini.ReadInteger(s, "iMinPoolSize", rConfig.MinPoolSize);
    rConfig.MaxPoolSize = ini.ReadInteger(s, "iMaxPoolSize", rConfig.MaxPoolSize);
    rConfig.ConnTimeOut = ini.ReadInteger(s, "iConnTimeOut", rConfig.ConnTimeOut);
    rConfig.ExecTimeOut = ini.ReadInteger(s, "iExecTimeOut", rConfig.ExecTimeOut);
    rConfig.OdbcDriver = ini.ReadString(s, "sOdbcDriver", rConfig.OdbcDriver);
  } catch (...) {
    // An unreadable file reads as a missing one: every key keeps its default.
  }
  return true;
}

void TSQLConnPool::Log(int level, std::string text) {
  WriteLog(fOptions.log, static_cast<TQLogLevel>(level), std::move(text));
}

int TSQLConnPool::PoolCount() const {
  std::lock_guard lock(fLock);
  return fInUse + static_cast<int>(fIdle.size());
}

int TSQLConnPool::PoolActiveCount() const {
  std::lock_guard lock(fLock);
  return fInUse;
}

int TSQLConnPool::PoolFreeCount() const {
  std::lock_guard lock(fLock);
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
    std::unique_lock lock(fLock);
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
      if (fReturned.wait_until(lock, deadline) == std::cv_status::timeout && fIdle.empty() &&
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
      std::lock_guard lock(fLock);
      --fInUse;
    }
    fReturned.notify_one();
    throw;
  }
}

void TSQLConnPool::Release(std::unique_ptr<soci::session> session, TClock::SteadyTime opened, bool healthy) {
  const auto now = fClock.Steady();
  {
    std::lock_guard lock(fLock);
    --fInUse;
    if (session && healthy && now - opened < kExpireTimeout) {
      fIdle.push_back({std::move(session), opened, now});
    }
  }
  fReturned.notify_one();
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
    if (fKind != TDbKind::MySQL) throw soci::soci_error("stored procedures are not supported on " + fConfig.DriverID);
    // The procedure's parameters, in order. The name is only ever bound here; it reaches the CALL
    // text only after the database has confirmed that such a procedure exists.
    TDataSet declared;
    RunStatement(s, fKind,
                 "SELECT PARAMETER_NAME, PARAMETER_MODE FROM information_schema.PARAMETERS "
                 "WHERE SPECIFIC_SCHEMA = DATABASE() AND SPECIFIC_NAME = :name AND ROUTINE_TYPE = 'PROCEDURE' "
                 "AND ORDINAL_POSITION > 0 ORDER BY ORDINAL_POSITION",
                 {spName}, &declared);
    TDataSet exists;
    RunStatement(s, fKind,
                 "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
                 "AND ROUTINE_NAME = :name AND ROUTINE_TYPE = 'PROCEDURE'",
                 {spName}, &exists);
    if (exists.RecordCount() == 0) throw soci::soci_error("no stored procedure named " + spName);
    const std::string confirmed = ValueAsString(exists.Rows[0][0]);

    std::string args;
    TSqlParams values;
    int lastOutput = -1;
    for (std::size_t i = 0; i < declared.RecordCount(); ++i) {
      const std::string name = ValueAsString(declared.Rows[i][0]);
      const std::string mode = Upper(ValueAsString(declared.Rows[i][1]));
      const std::string var = fmt::format("@vantrel_p{}", i);
      TSqlParam value;
      for (const auto& p : inParams) {
        if (Upper(p.Name) == Upper(name)) {
          value = p.Value;
          break;
        }
      }
      if (!args.empty()) args += ", ";
      if (mode == "IN") {
        args += fmt::format(":p{}", i);
        values.push_back(value);
      } else {
        RunStatement(s, fKind, fmt::format("SET {} = :v", var), {mode == "INOUT" ? value : TSqlParam{}}, nullptr);
        args += var;
        lastOutput = static_cast<int>(i);
      }
    }
    std::string quotedName = "`";
    for (char c : confirmed) quotedName += c == '`' ? std::string("``") : std::string(1, c);
    quotedName += "`";
    RunStatement(s, fKind, fmt::format("CALL {}({})", quotedName, args), values, nullptr);
    if (AHaveRet && lastOutput >= 0) {
      TDataSet out;
      RunStatement(s, fKind, fmt::format("SELECT @vantrel_p{}", lastOutput), {}, &out);
      sResult = out.RecordCount() > 0 && !out.Rows[0].empty() ? ValueAsString(out.Rows[0][0]) : std::string{};
    }
  });
}

}  // namespace vantrel
