// The registries under the load of the running service: receive threads, the WebSocket intake and a
// worker all at once while the device list is reloaded again and again; and the table surviving a
// process killed in the middle of its writes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/links/Registries.h"
#include "tests/storage/TestDatabase.h"
#include "tests/support/QueueOps.h"

namespace vantrel::test {
namespace {

class RegistryStress : public ::testing::TestWithParam<TTestDb> {};

TEST_P(RegistryStress, NothingLostFromGatewayQueuesWhileTheListReloads) {
  TTestDatabase db(GetParam());
  VANTREL_REQUIRE_DATABASE(db);
  auto pool = db.MakePool();
  TGateways gateways{SystemClock()};
  TDevices devices(pool.get(), SystemClock());
  constexpr int kMeters = 120;
  constexpr int kGateways = 4;
  for (int i = 0; i < kMeters; ++i) {
    const bool own = i % 3 == 0;
    ASSERT_TRUE(devices.UpdateOrInsert(MeterSN(i), own ? 1 : 2, own ? k4GGatewayID : "GW" + std::to_string(i % kGateways),
                                       own ? 0 : 1));
  }
  ASSERT_TRUE(devices.LoadFromDB());
  for (int g = 0; g < kGateways; ++g) gateways.Add("SER" + std::to_string(g), "GW" + std::to_string(g), TCSVersion::TCSV_BR, 1000 + g, 1);

  constexpr int kCommands = 1500;
  std::atomic<bool> intakeDone{false};
  std::atomic<bool> stop{false};
  std::mutex resultLock;
  std::set<std::string> added, finished;

  // The threads below end by themselves; a broken registry makes them give up here, not hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto pastDeadline = [&] { return std::chrono::steady_clock::now() > deadline; };
  {
    std::vector<std::jthread> threads;
    // The WebSocket intake: a command for a random meter, queued on its link. However it ends (an
    // assertion returns early), the others are told that it has.
    threads.emplace_back([&] {
      struct TDone {
        std::atomic<bool>& flag;
        ~TDone() { flag = true; }
      } done{intakeDone};
      std::mt19937 rng(1);
      for (int n = 0; n < kCommands; ++n) {
        const auto meter = devices.LocateBySN(MeterSN(static_cast<int>(rng() % kMeters)));
        ASSERT_TRUE(meter);
        const std::string name = "cmd" + std::to_string(n);
        const std::string json = R"({"electricDeviceNum":")" + meter->SN() + R"(","command":"0311"})";
        if (meter->LinkType() == TLinkType::Own4G) {
          test::Add(*meter, name, json, n % 5 == 0);  // may be dropped by a reload, as designed
          continue;
        }
        const auto gateway = gateways.LocateByGatewayID(meter->GatewayID());
        ASSERT_TRUE(gateway);
        ASSERT_TRUE(test::Add(*gateway, name, json, n % 5 == 0));
        std::lock_guard lock(resultLock);
        added.insert(name);
      }
    });
    // The task worker: hands out and finishes commands on every link.
    threads.emplace_back([&] {
      std::string action, json;
      TResultCode code{};
      for (;;) {
        // Read before the pass: a pass that finds nothing after the intake had finished has seen
        // every command.
        const bool intakeFinished = intakeDone;
        bool any = false;
        for (int i = gateways.Count() - 1; i >= 0; --i) {
          const auto g = gateways.Items(i);
          if (g && test::Get(*g, action, json, code)) {
            any = true;
            test::Finish(*g, action, false, 200);
            std::lock_guard lock(resultLock);
            finished.insert(action);
          }
        }
        for (int i = devices.Count() - 1; i >= 0; --i) {
          const auto d = devices.Items(i);
          if (d && test::Get(*d, action, json, code)) test::Finish(*d, action, false, 200);
        }
        if (!any && intakeFinished) break;
        if (pastDeadline()) {
          ADD_FAILURE() << "commands still handed out 60 s after the start";
          break;
        }
      }
    });
    // Receive threads: replies stored, links looked up by handle, liveness written.
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(10 + t);
        for (int n = 0; !stop && n < 100000; ++n) {
          const auto meter = devices.LocateBySN(MeterSN(static_cast<int>(rng() % kMeters)));
          if (meter && n % 20 == 0) {
            devices.UpdateCollectData(meter->SN(), 45000.0 + n, R"({"n":)" + std::to_string(n) + "}");
          }
          if (meter) meter->SetLastLiveTime(45000.0 + n);
          if (const auto g = gateways.locateByHandle(1000 + static_cast<TLinkHandle>(rng() % kGateways))) {
            g->SetLastLiveTime(45000.0 + n);
            (void)g->CurrCmd();
          }
          (void)devices.locateByHandle(5);
        }
      });
    }
    // The device-list synchronisation.
    threads.emplace_back([&] {
      for (int n = 0; n < 25; ++n) EXPECT_TRUE(devices.LoadFromDB());
      while (!intakeDone && !pastDeadline()) std::this_thread::yield();
      EXPECT_TRUE(intakeDone) << "the intake still queueing 60 s after the start";
      stop = true;
    });
  }
  EXPECT_EQ(added.size(), finished.size());
  EXPECT_EQ(added, finished);
  for (int g = 0; g < kGateways; ++g) EXPECT_EQ(gateways.Items(g)->CmdCount(), 0u);
}

// A process writing readings is killed at a random moment, 100 times: the database is intact and
// every write that returned true is there.
TEST(RegistryCrash, KilledWriterLosesNoAcknowledgedReading) {
  TTestDatabase db(TTestDb::SQLite);
  constexpr int kMeters = 10;
  {
    auto pool = db.MakePool();
    TDevices devices(pool.get(), SystemClock());
    for (int i = 0; i < kMeters; ++i) ASSERT_TRUE(devices.UpdateOrInsert(MeterSN(i), 2, "GW", 1));
  }
  std::mt19937 rng(7);
  std::map<std::string, long> acknowledged;  // per meter, the highest sequence number acknowledged
  long sequence = 0;
  for (int round = 0; round < 100; ++round) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const long firstSequence = sequence;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      auto pool = db.MakePool();
      TDevices devices(pool.get(), SystemClock());
      if (!devices.LoadFromDB()) ::_exit(3);
      for (long k = firstSequence;; ++k) {
        if (devices.UpdateCollectData(MeterSN(static_cast<int>(k % kMeters)), 45000.0 + static_cast<double>(k),
                                      R"({"seq":)" + std::to_string(k) + "}")) {
          if (::write(pipeFds[1], &k, sizeof k) != sizeof k) ::_exit(4);
        }
      }
    }
    ::close(pipeFds[1]);
    const int killAfter = 1 + static_cast<int>(rng() % 30);
    long k = 0;
    // The writer's next acknowledgement, waited for 30 s at most; false at the end of the pipe too.
    const auto nextAck = [&] {
      pollfd readable{pipeFds[0], POLLIN, 0};
      return ::poll(&readable, 1, 30'000) == 1 && ::read(pipeFds[0], &k, sizeof k) == sizeof k;
    };
    int got = 0;
    for (; got < killAfter && nextAck(); ++got) {
      acknowledged[MeterSN(static_cast<int>(k % kMeters))] = k;
      sequence = k + 1;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Acknowledgements already in the pipe count too.
    while (::read(pipeFds[0], &k, sizeof k) == sizeof k) {
      acknowledged[MeterSN(static_cast<int>(k % kMeters))] = k;
      sequence = k + 1;
    }
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself, status " << status;
    ASSERT_EQ(got, killAfter) << "round " << round << ": no acknowledgement from the writer for 30 s";
    sequence += kMeters;  // a write may have landed without its acknowledgement

    auto pool = db.MakePool();
    TDataSet check;
    ASSERT_TRUE(pool->SQLQuery("PRAGMA integrity_check", {}, check, false));
    ASSERT_EQ(ValueAsString(check.Rows.at(0).at(0)), "ok") << "round " << round;
    TDevices devices(pool.get(), SystemClock());
    ASSERT_TRUE(devices.LoadFromDB());
    for (const auto& [sn, seq] : acknowledged) {
      const auto json = devices.LocateBySN(sn)->Collect().CollectJson;
      const long stored = std::stol(json.substr(json.find(':') + 1));
      ASSERT_GE(stored, seq) << "round " << round << " meter " << sn;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Db, RegistryStress, ::testing::Values(TTestDb::SQLite, TTestDb::MariaDB, TTestDb::MariaDBOdbc), TestDbName);

}  // namespace
}  // namespace vantrel::test
