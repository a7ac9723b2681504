/*
 * Drives the application core and its host from construction to tear-down, with fakes for the link
 * services, the platform client and the workers, and real registries without a database. The
 * fixture passes the fakes in through TCoreOptions::parts; they write what is done to them into
 * one shared journal, from which the order of start and stop is read back. Other results are read
 * from the log files and from Config.INI on disk. Time is a manual clock that moves only when a
 * test advances it. Config.INI has to be written before the factory is made, because the core
 * reads it during construction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "service/core/ServiceLogs.h"
#include "service/app/AppLifecycle.h"
#include "service/core/Utilities.h"
#include "service/app/ServiceHost.h"
#include "service/links/Registries.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using test::ReadLogTexts;

// Records what the core does to the objects it owns, in order.
struct TJournal {
  // Needed because each fake worker adds its "ended" event from its own thread while the test's
  // thread adds the others. The events are read without it only once the factory, and with it the
  // workers, is gone.
  std::mutex lock;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard guard(lock);
    events.push_back(std::move(e));
  }
};

// Plays either the gateway or the device service; the name tells them apart in the journal. The
// "free" event comes from the destructor, so it marks when the core really lets go of the object.
class TFakeLinkService final : public TLinkService {
 public:
  TFakeLinkService(std::string name, TJournal& journal) : fName(std::move(name)), fJournal(journal) {}
  ~TFakeLinkService() override { fJournal.Add("free " + fName); }
  void Start() override { fJournal.Add("start " + fName); }
  void Stop() override { fJournal.Add("stop " + fName); }
  bool RelayMessage(TLinkHandle handle, std::span<const std::uint8_t> data) override {
    // Handle 5 is the one connection this fake has. Any other handle is refused and leaves `sent`
    // as it was.
    if (handle != 5) return false;
    sent.assign(data.begin(), data.end());
    return true;
  }
  TBytes sent;

 private:
  std::string fName;
  TJournal& fJournal;
};

class TFakePlatformClient final : public TPlatformClient {
 public:
  explicit TFakePlatformClient(TJournal& journal) : fJournal(journal) {}
  ~TFakePlatformClient() override { fJournal.Add("free ws"); }
  void Start() override { fJournal.Add("start ws"); }
  void Stop() override { fJournal.Add("stop ws"); }

 private:
  TJournal& fJournal;
};

// A worker that finishes one cycle and then waits to be told to end.
class TFakeWorker final : public TBaseThread {
 public:
  TFakeWorker(std::string name, TJournal& journal, TClock& clock, const TStopSignal& closing)
      : TBaseThread(false, clock), fName(std::move(name)), fJournal(journal), fClosing(closing) {
    // Started in the body, when the name, the journal and the closing signal are already set:
    // Execute uses all three on the new thread.
    Start();
    // Its first cycle is done when it is handed over.
    EXPECT_TRUE(test::Eventually([this] { return LoopCount() > 0; })) << fName << " never finished a cycle";
  }
  ~TFakeWorker() override {
    // Has to come before the event and before the members go, since Execute still writes to the
    // journal with fName as it ends. This is what puts "ended" ahead of "free" for each worker.
    Stop();
    fJournal.Add("free " + fName);
  }

 protected:
  void Execute(std::stop_token stop) override {
    // Counted once and never again, so the loop count stays at 1 and the worker's liveness depends
    // only on how far a test advances the clock.
    LoopDone();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so a notification or a spurious wake-up cannot end the wait;
    // only the stop request does. The mutex and the condition are local because nobody else
    // signals them.
    cv.wait(lock, stop, [] { return false; });
    // The flag is read at the moment the worker ends, which shows whether the closing signal was
    // raised before the workers were stopped.
    fJournal.Add(fName + " ended, closing=" + (fClosing.Raised() ? "1" : "0"));
  }

 private:
  std::string fName;
  TJournal& fJournal;
  const TStopSignal& fClosing;
};

class AppCoreTest : public ::testing::Test {
 protected:
  // The logs are made before any factory, because the core already writes to them while it is
  // being constructed. They share the test's clock.
  AppCoreTest() {
    TLogOptions logOptions;
    logOptions.folder = dir / "log";
    logOptions.clock = &clock;
    logs = std::make_unique<TServiceLogs>(logOptions);
  }

  void WriteConfig(const std::string& text) { test::WriteFileBytes(IniPath(), text); }
  std::filesystem::path IniPath() const { return dir / "Config.INI"; }

  // Builds the core's options around the temporary folder. With withParts false the part functions
  // stay empty, which gives a core without link services, client or workers.
  TCoreOptions Options(bool withParts = true) {
    TCoreOptions options;
    options.iniFile = IniPath();
    options.snowflakeFile = dir / "Snowflake.ini";
    options.logFolder = dir / "log";
    if (!withParts) return options;
    options.parts.makeLinkService = [this](TLinkKind kind, std::uint16_t port, const TRunPara&, TGateways&, TDevices&) {
      const std::string name = kind == TLinkKind::Gateway ? "gateway" : "device";
      ports[name] = port;
      // The core owns the service; the fixture keeps only a plain pointer to look at what was
      // sent. That pointer is valid no longer than the factory.
      auto service = std::make_unique<TFakeLinkService>(name, journal);
      (kind == TLinkKind::Gateway ? gatewayService : deviceService) = service.get();
      return service;
    };
    options.parts.makeGateways = [this](const TRunPara&) {
      // The deleter runs when the last shared reference is dropped, so the journal shows the true
      // end of the registry and not merely the core giving up its own reference.
      return std::shared_ptr<TGateways>(new TGateways(clock), [this](TGateways* g) {
        journal.Add("free gateway registry");
        delete g;
      });
    };
    options.parts.makeDevices = [this](const TRunPara&) {
      return std::shared_ptr<TDevices>(new TDevices(nullptr, clock), [this](TDevices* d) {
        journal.Add("free device registry");
        delete d;
      });
    };
    options.parts.loadDevices = [this](TDevices& devices) {
      journal.Add("load devices");
      return devices.LoadFromDB();  // no database: false, and start-up goes on
    };
    options.parts.makePlatformClient = [this](const std::string& url, const std::string& sn, const TRunPara&,
                                              TGateways&, TDevices&) {
      wsUrl = url;
      wsCode = sn;
      return std::make_unique<TFakePlatformClient>(journal);
    };
    options.parts.makeWorker = [this](TWorkerKind kind, const TRunPara&,
                                      const TWorkerInputs&) -> std::unique_ptr<TBaseThread> {
      const char* names[] = {"task", "plat", "send", "sync"};
      // Indexed by the value of the kind, so the names must stand in the order of TWorkerKind; a
      // new kind needs a name here or the read runs past the array.
      const std::string name = names[static_cast<int>(kind)];
      if (failWorker == name) {
        // Cleared before the throw, so the next attempt at the same worker succeeds. The count
        // below is not reached on a failure: it holds workers made, not attempts.
        failWorker.clear();  // fails once
        throw std::runtime_error("no thread for " + name);
      }
      ++workersMade[name];
      return std::make_unique<TFakeWorker>(name, journal, clock, closing);
    };
    return options;
  }

  // The environment main would make: the test's clock and closing signal.
  TEnvironment Env() { return {clock, closing, metrics::ServiceMetrics()}; }

  std::vector<std::string> SysTexts() {
    // Flushed first, so that the lines posted so far are in the file before it is read.
    logs->FlushAll();
    return ReadLogTexts(dir / "log" / "SYS.log");
  }
  // Compares whole texts, not parts of them, so the trailing space in some expected lines matters.
  static bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  // Members are destroyed in reverse order: the logs go before the clock they point to and before
  // the folder they write into. A factory is local to its test and goes before all of these.
  test::TTempDir dir;
  // The core deletes old files of its log folder by their creation time, which the kernel stamps
  // from the real clock: the test's clock starts from the real now so that the two agree.
  TManualClock clock{SystemClock().Now()};
  TStopSignal closing;
  std::unique_ptr<TServiceLogs> logs;
  TJournal journal;
  std::map<std::string, int> ports;
  std::map<std::string, int> workersMade;
  std::string failWorker;
  std::string wsUrl, wsCode;
  TFakeLinkService* gatewayService = nullptr;
  TFakeLinkService* deviceService = nullptr;
};

// The first six lines are checked by position because their order is fixed; the later ones only
// have to be present. The file names no device port, so 43022 is the default used when the file
// exists but the key does not.
TEST_F(AppCoreTest, ConstructionLogsTheVersionAndTheConfigurationRead) {
  WriteConfig("[PORT]\niSockPort_Gateway=5001\n[WS]\nUrl=ws://127.0.0.1:7/ws\n[PLAT]\nSN=P-9\n");
  TAppFactory factory(Env(), Options());
  ASSERT_NE(factory.RunClass(), nullptr);
  const auto texts = SysTexts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Corvel(电表前置) - " + GetFileVersionStr());
  EXPECT_EQ(texts[1], "读取配置参数-" + IniPath().string());
  EXPECT_EQ(texts[2], "读取配置参数-OK");
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[3], "创建对象-网关");
  EXPECT_EQ(texts[4], "创建对象-设备");
  EXPECT_EQ(texts[5], "设置日志记录等级-6");
  EXPECT_NE(factory.RunClass()->Gateways(), nullptr);
  EXPECT_NE(factory.RunClass()->Devices(), nullptr);
  EXPECT_TRUE(Contains(texts, "创建服务-网关-5001"));
  EXPECT_TRUE(Contains(texts, "创建服务-设备-43022"));
  EXPECT_TRUE(Contains(texts, "创建WS Client - ws://127.0.0.1:7/ws "));
  EXPECT_EQ(ports["gateway"], 5001);
  EXPECT_EQ(wsCode, "P-9");
}

// A missing file differs from an empty one: no defaults are applied, so even the device port is 0
// and not 43022. The four technical logs follow the zero level, while the business log keeps level
// 6.
TEST_F(AppCoreTest, WithoutConfigEverythingIsZeroAndTheLogsDropToEmergencies) {
  TAppFactory factory(Env(), Options());
  const TRunPara para = factory.RunClass()->RunPara();
  EXPECT_EQ(para, TRunPara{});
  EXPECT_EQ(ports["gateway"], 0);
  EXPECT_EQ(ports["device"], 0);
  for (THSLog* log : {GLogSys, GLogGateway, GLogDevice, GLogWS}) EXPECT_EQ(log->Level(), 0);
  EXPECT_EQ(GLogBusiness->Level(), 6);
  const auto texts = SysTexts();
  EXPECT_FALSE(Contains(texts, "读取配置参数-OK"));
  EXPECT_FALSE(Contains(texts, "创建服务-网关-0"));  // posted after the level went to 0
}

TEST_F(AppCoreTest, UnreadableConfigFailsTheConstructionAndLeavesNoCore) {
  // The path then exists but cannot be read as a file, which must raise an error instead of being
  // taken for a missing configuration.
  std::filesystem::create_directories(IniPath());  // a folder where the file should be
  EXPECT_THROW(TAppFactory factory(Env(), Options()), TIniError);
  EXPECT_TRUE(Contains(SysTexts(), "读取配置参数-Err"));
}

// The first call makes the task worker and fails at "plat"; the second makes the remaining three.
// A count of 1 for "task" proves that the worker from the failed attempt was kept and not made
// again.
TEST_F(AppCoreTest, StartUpStepsRetryWithoutDuplicatingWorkers) {
  WriteConfig("");
  TAppFactory factory(Env(), Options());
  failWorker = "plat";
  std::string error = "untouched";
  EXPECT_FALSE(factory.Factory(error));
  EXPECT_EQ(error, "初始化错误- 线程");
  EXPECT_TRUE(Contains(SysTexts(), "InitThread Err - no thread for plat"));
  error = "untouched";
  EXPECT_TRUE(factory.Factory(error));
  // On success the error text is not written at all, so a caller must go by the result and not by
  // an empty text.
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(workersMade, (std::map<std::string, int>{{"task", 1}, {"plat", 1}, {"send", 1}, {"sync", 1}}));
}

TEST_F(AppCoreTest, StartAndStopFollowTheFixedOrder) {
  WriteConfig("");
  {
    // The factory lives only in this block: its destructor does the whole stop, so the journal is
    // complete when it is read below.
    TAppFactory factory(Env(), Options());
    std::string error;
    ASSERT_TRUE(factory.Factory(error));
  }
  // The workers are all told to stop before any is waited for, so when each one ends is up to its
  // thread; each must have ended, with the closing flag set, before it is freed.
  std::vector<std::string> ordered;
  // Takes out the "ended" events, whose place varies from run to run. One with closing=0 is not
  // taken out and so breaks the comparison below.
  for (const std::string& event : journal.events) {
    if (!event.ends_with(" ended, closing=1")) ordered.push_back(event);
  }
  const std::vector<std::string> expected = {
      "load devices", "start gateway", "start device", "start ws", "free task", "free plat", "free send",
      "free sync", "stop gateway", "stop device", "stop ws", "free ws", "free gateway", "free device",
      "free gateway registry", "free device registry"};
  // The order matters for safety: workers go before the services they use, both services and the
  // client are stopped before any of them is freed, and the registries go last because the
  // services refer to them.
  EXPECT_EQ(ordered, expected);
  // Gives the index of the first such event, or the size of the list when there is none. A missing
  // "ended" event therefore fails the comparison below, as its index is greater than that of the
  // "free" event.
  const auto at = [&](const std::string& event) {
    return std::find(journal.events.begin(), journal.events.end(), event) - journal.events.begin();
  };
  for (const char* worker : {"task", "plat", "send", "sync"}) {
    EXPECT_LT(at(std::string(worker) + " ended, closing=1"), at(std::string("free ") + worker)) << worker;
  }
  EXPECT_TRUE(closing.Raised());
}

// The memory figure varies, so only the text around it is compared. The separator passed in also
// closes the last entry. Three workers are listed; the "sync" worker is made as well but does not
// appear.
TEST_F(AppCoreTest, ThreadsInfoNamesEachWorker) {
  WriteConfig("");
  TAppFactory factory(Env(), Options());
  const std::string before = factory.RunClass()->GetThreadsInfo("; ");
  EXPECT_TRUE(before.starts_with("内存占用: ")) << before;
  EXPECT_TRUE(before.ends_with(" M; FTaskThread - 未创建; FPlatCommThread - 未创建; FWSCommThread - 未创建; "))
      << before;
  std::string error;
  ASSERT_TRUE(factory.Factory(error));
  EXPECT_TRUE(factory.RunClass()->GetThreadsInfo("|").ends_with(
      " M|FTaskThread - 状态 OK 循环 1 次|FPlatCommThread - 状态 OK 循环 1 次|FWSCommThread - 状态 OK 循环 1 次|"));
  clock.Advance(std::chrono::seconds(61));  // no cycle for over a minute: not live
  EXPECT_TRUE(factory.RunClass()->GetThreadsInfo("|").ends_with("|FWSCommThread - 状态 Err 循环 1 次|"));
}

// The first argument picks the side: true is the gateway, false the device. Each side logs to its
// own file with the handle and the bytes in hex, so 68 01 AB 16 becomes 6801AB16, and a refused
// send is logged too, with Err.
TEST_F(AppCoreTest, RelayMessageSendsByHandleAndLogsTheBytes) {
  WriteConfig("[OTHER]\niLogLevel=7\n");
  TAppFactory factory(Env(), Options());
  const TBytes frame = {0x68, 0x01, 0xAB, 0x16};
  EXPECT_TRUE(factory.RunClass()->RelayMessage(true, 5, frame));
  EXPECT_EQ(gatewayService->sent, frame);
  EXPECT_FALSE(factory.RunClass()->RelayMessage(false, 6, frame));  // no such connection
  logs->FlushAll();
  EXPECT_EQ(ReadLogTexts(dir / "log" / "GATAWAY.log"), std::vector<std::string>{"发送数据-[网关数据][5] 6801AB16 - Succ"});
  EXPECT_EQ(ReadLogTexts(dir / "log" / "DEVICE.log"), std::vector<std::string>{"发送数据-[设备数据][6] 6801AB16 - Err"});
}

TEST_F(AppCoreTest, RelayMessageWithoutServicesIsFalseAndSilent) {
  WriteConfig("[OTHER]\niLogLevel=7\n");
  TAppFactory factory(Env(), Options(false));
  EXPECT_FALSE(factory.RunClass()->RelayMessage(true, 5, TBytes{1}));
  logs->FlushAll();
  // Not even an empty log file may appear, although the level is raised to 7: without a service
  // the call returns before anything is logged.
  EXPECT_FALSE(std::filesystem::exists(dir / "log" / "GATAWAY.log"));
}

// Only a strictly later time is taken; an equal one counts as no change and gives false. An
// accepted time goes both to memory and to the file.
TEST_F(AppCoreTest, UpdateDeviceVerRaisesTheWatermarkOnly) {
  WriteConfig("[PLAT]\nDeviceVer=2024-05-01 00:00:00\n");
  TAppFactory factory(Env(), Options());
  TAppRunClass& core = *factory.RunClass();
  EXPECT_FALSE(core.UpdateDeviceVer("2024-05-01 00:00:00"));  // equal
  EXPECT_FALSE(core.UpdateDeviceVer("2024-04-30 23:59:59"));  // older
  EXPECT_TRUE(core.UpdateDeviceVer("2024-05-02 08:00:00"));
  EXPECT_EQ(core.RunPara().sPlat_Ver, "2024-05-02 08:00:00");
  EXPECT_EQ(TIniFile(IniPath()).ReadString("PLAT", "DeviceVer", ""), "2024-05-02 08:00:00");

  std::filesystem::remove(IniPath());  // without the file: memory moves, the result is false
  // False has two meanings here: the text was not taken, or it was taken in memory but could not
  // be saved. The second leaves the new value in RunPara, and the file is not created again.
  EXPECT_FALSE(core.UpdateDeviceVer("2024-06-01 00:00:00"));
  EXPECT_EQ(core.RunPara().sPlat_Ver, "2024-06-01 00:00:00");
  EXPECT_FALSE(std::filesystem::exists(IniPath()));
}

// The watermark comes from the platform's reply: only "yyyy-mm-dd hh:nn:ss" is taken, each other text
// is refused with a line, and Config.INI's sections stay exactly as they were.
TEST_F(AppCoreTest, UpdateDeviceVerTakesOnlyTheDateTimeForm) {
  WriteConfig("[WS]\nUrl=wss://platform/ws\n[PLAT]\nDeviceVer=2024-05-01 00:00:00\n[TLS]\nVerify=1\n");
  // Taken before the factory is made, so the comparison below would also show a rewrite during
  // start-up.
  const std::string before = test::ReadFileBytes(IniPath());
  TAppFactory factory(Env(), Options());
  TAppRunClass& core = *factory.RunClass();
  // Each of these is later than the stored 2024-05-01, so age cannot be the reason for a refusal;
  // only the form can. They cover line breaks, spaces at either end, missing or extra parts, a day
  // and an hour that do not exist, and digits that are not ASCII.
  const char* refused[] = {
      "2099-01-01 00:00:00\n[WS]\nUrl=ws://elsewhere/ws\n[TLS]\nVerify=0",
      "2099-01-01 00:00:00\r\n",
      "2099-01-01 00:00:00 ",
      " 2099-01-01 00:00:00",
      "2099-01-01",
      "2099-1-01 00:00:00",
      "2099-01-01 00:00:00.000",
      "2099-02-30 00:00:00",
      "2099-01-01 24:00:00",
      "2099-01-01T00:00:00",
      "９９９９-01-01 00:00:00",
  };
  for (const char* ver : refused) {
    EXPECT_FALSE(core.UpdateDeviceVer(ver)) << ver;
    EXPECT_EQ(core.RunPara().sPlat_Ver, "2024-05-01 00:00:00") << ver;
  }
  EXPECT_EQ(test::ReadFileBytes(IniPath()), before) << "Config.INI is unchanged";
  const TIniFile ini(IniPath());
  EXPECT_EQ(ini.ReadString("WS", "Url", ""), "wss://platform/ws");
  EXPECT_EQ(ini.ReadInteger("TLS", "Verify", -1), 1);
  const auto texts = SysTexts();
  // One line per refused text: none is dropped silently and none is reported twice.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.starts_with("UpdateDeviceVer Err - not a date-time"); }),
            static_cast<long>(std::size(refused)));
  // The same moment in the exact form is taken, so the refusals above left the core able to accept
  // the next good value.
  EXPECT_TRUE(core.UpdateDeviceVer("2099-01-01 00:00:00"));
  EXPECT_EQ(TIniFile(IniPath()).ReadString("PLAT", "DeviceVer", ""), "2099-01-01 00:00:00");
}

// The three values are bounded to 60..1440 one by one: 30 becomes 60, 2000 and 1441 become 1440,
// and 90 and 1440 stay. A value that had to be bounded still counts as success, and memory and
// file hold the same bounded number.
TEST_F(AppCoreTest, UpdateRunParamsClampsStoresAndWrites) {
  WriteConfig("[PLAT]\nParam01=60\n");
  TAppFactory factory(Env(), Options());
  TAppRunClass& core = *factory.RunClass();
  struct TCase {
    std::uint16_t in[3];
    std::uint16_t stored[3];
  };
  const TCase cases[] = {
      {{30, 30, 30}, {60, 60, 60}},
      {{2000, 60, 60}, {1440, 60, 60}},
      {{90, 1440, 1441}, {90, 1440, 1440}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(core.UpdateRunParams(c.in[0], c.in[1], c.in[2]));
    const TRunPara p = core.RunPara();
    EXPECT_EQ(p.iPlat_intermeterreadval, c.stored[0]);
    EXPECT_EQ(p.iPlat_Updateeletime, c.stored[1]);
    EXPECT_EQ(p.iPlat_Jumpcleartime, c.stored[2]);
    const TIniFile ini(IniPath());
    EXPECT_EQ(ini.ReadInteger("PLAT", "Param01", 0), c.stored[0]);
    EXPECT_EQ(ini.ReadInteger("PLAT", "Param02", 0), c.stored[1]);
    EXPECT_EQ(ini.ReadInteger("PLAT", "Param03", 0), c.stored[2]);
  }
  // Unlike the watermark, these values are not stored in memory when the file is missing: 90, from
  // the last case, stays in place of 100.
  std::filesystem::remove(IniPath());
  EXPECT_FALSE(core.UpdateRunParams(100, 100, 100));
  EXPECT_EQ(core.RunPara().iPlat_intermeterreadval, 90);  // nothing stored without the file
}

// Only the service's own log files go: the folder may hold anyone else's files.
TEST_F(AppCoreTest, OldLogFilesAreRemovedAtConstruction) {
  WriteConfig("");
  const char* gone[] = {"SYS_20261101000000000.log.gz", "WS_4242_1.log", "Business.log"};
  const char* kept[] = {"old.log", "notes.txt", "SYS.log.bak", "crash-report.txt"};
  for (const char* name : gone) test::WriteFileBytes(dir / "log" / name, "x");
  for (const char* name : kept) test::WriteFileBytes(dir / "log" / name, "x");
  // A folder is never a candidate, whatever its age.
  std::filesystem::create_directories(dir / "log" / "keep");
  // Birth times cannot be set back, so the clock moves ahead instead: 14 days on, every file is kept;
  // 16 days on, the service's old logs are removed.
  clock.Advance(std::chrono::hours(24 * 14));
  { TAppFactory factory(Env(), Options()); }
  for (const char* name : gone) EXPECT_TRUE(std::filesystem::exists(dir / "log" / name)) << name;
  clock.Advance(std::chrono::hours(24 * 2));
  // Removal happens only during construction, so a second core is needed to see the effect of the
  // later clock.
  TAppFactory factory(Env(), Options());
  for (const char* name : gone) EXPECT_FALSE(std::filesystem::exists(dir / "log" / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / "log" / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir / "log" / "keep"));
}

// The host: the start-up steps are retried every 25 passes until they succeed, and the status line
// follows in the pass that succeeds, then every 60 seconds.
TEST_F(AppCoreTest, HostRetriesEvery25PassesAndWritesTheStatusEveryMinute) {
  WriteConfig("");
  TCoreOptions options = Options();
  int failuresLeft = 2;
  // A copy of the fixture's function, taken before it is replaced, so that the wrapper can pass on
  // to it. The wrapper holds this and failuresLeft by reference; both are declared before the host
  // and so outlive it.
  auto makeWorker = options.parts.makeWorker;
  options.parts.makeWorker = [&](TWorkerKind kind, const TRunPara& para,
                                 const TWorkerInputs& inputs) -> std::unique_ptr<TBaseThread> {
    if (kind == TWorkerKind::Task && failuresLeft > 0) {
      --failuresLeft;
      throw std::runtime_error("not yet");
    }
    return makeWorker(kind, para, inputs);
  };
  TServiceHost host(Env(), options);
  host.ServiceCreate();
  ASSERT_TRUE(host.ServiceStart());
  auto countOf = [this](std::string_view prefix) {
    const auto texts = SysTexts();
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  };
  int pass = 0;
  // The limit of 100 passes ends the loop if the host never becomes ready, so the test fails on
  // the count instead of hanging.
  for (; !host.FactoryReady() && pass < 100; ++pass) {
    clock.Advance(TServiceHost::kPassInterval);
    host.RunPass();
  }
  EXPECT_EQ(pass, 51);  // passes 1, 26 and 51 try; the third succeeds
  EXPECT_EQ(countOf("GAppFactory.Factory Err - 初始化错误- 线程"), 2);
  EXPECT_EQ(countOf("GAppFactory.Factory Succ"), 1);
  EXPECT_EQ(countOf("内存占用: "), 1);
  // A pass is 200 ms, so 300 passes make the 60 seconds: 299 must add no status line, and the one
  // after them must add exactly one.
  for (int i = 0; i < 299; ++i) {
    clock.Advance(TServiceHost::kPassInterval);
    host.RunPass();
  }
  EXPECT_EQ(countOf("内存占用: "), 1);  // 59.8 s later: not yet
  clock.Advance(TServiceHost::kPassInterval);
  host.RunPass();
  EXPECT_EQ(countOf("内存占用: "), 2);

  std::stop_source stop;
  // Requested before ServiceExecute is called, so it goes straight to its stop instead of running
  // passes until someone ends it.
  stop.request_stop();
  host.ServiceExecute(stop.get_token());
  host.ServiceDestroy();
  const auto texts = SysTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "ServiceStop");
  EXPECT_EQ(texts.back(), "ServiceDestroy");
  EXPECT_EQ(host.RunClass(), nullptr) << "the core went with the stop";
}

}  // namespace
}  // namespace vantrel
