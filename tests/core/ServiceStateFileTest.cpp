// The state file the service leaves in its home folder for the manager tool, and the host's
// transitions written into it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stop_token>

#include "service/app/ServiceHost.h"
#include "service/core/ServiceStateFile.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

// The loop writes all four states through one object, so each round must replace what the round
// before left. The process id is a made-up 4242 because Write takes it from its caller.
TEST(ServiceStateFile, WritesEachStateWithThePidAndReadsItBack) {
  test::TTempDir dir;
  const TServiceStateFile file(TServiceStateFile::PathInHome(dir.Path()));
  EXPECT_EQ(file.Path(), dir / "vantrel.state");
  for (const TServiceState state : {TServiceState::StartPending, TServiceState::Running,
                                    TServiceState::StopPending, TServiceState::Stopped}) {
    ASSERT_TRUE(file.Write(state, 4242));
    TServiceStateRecord record;
    std::string error;
    ASSERT_TRUE(file.Read(record, error)) << error;
    EXPECT_EQ(record.state, state);
    EXPECT_EQ(record.pid, 4242u);
  }
  // After four writes the file holds one record, the last one. The exact bytes pin the key names,
  // their order and the newline after each.
  EXPECT_EQ(test::ReadFileBytes(file.Path()), "state=stopped\npid=4242\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "vantrel.state.tmp"));
}

// The numbers do not follow the life cycle: Running is 4, after StopPending with 3. Sorting the
// enumerators by the order of a run would change the codes.
TEST(ServiceStateFile, StateCodesAreTheManagersCodes) {
  EXPECT_EQ(static_cast<int>(TServiceState::Unknown), 0);
  EXPECT_EQ(static_cast<int>(TServiceState::Stopped), 1);
  EXPECT_EQ(static_cast<int>(TServiceState::StartPending), 2);
  EXPECT_EQ(static_cast<int>(TServiceState::StopPending), 3);
  EXPECT_EQ(static_cast<int>(TServiceState::Running), 4);
  for (const TServiceState state : {TServiceState::StartPending, TServiceState::Running,
                                    TServiceState::StopPending, TServiceState::Stopped}) {
    EXPECT_EQ(TServiceStateFile::StateFromName(TServiceStateFile::StateName(state)), state);
  }
  // Unknown has no name of its own; it is what an unrecognised name turns into.
  EXPECT_EQ(TServiceStateFile::StateName(TServiceState::Unknown), "");
  EXPECT_EQ(TServiceStateFile::StateFromName("paused"), TServiceState::Unknown);
}

TEST(ServiceStateFile, ReadToleratesOrderUnknownKeysAndCrLf) {
  test::TTempDir dir;
  // If the CR stayed on the value, the id would read as 17 with a trailing character, like the 12x
  // that is refused below.
  test::WriteFileBytes(dir / "s", "# note\r\npid=17\r\nsince=yesterday\r\nstate=stop-pending\r\n");
  TServiceStateRecord record;
  std::string error;
  ASSERT_TRUE(TServiceStateFile(dir / "s").Read(record, error)) << error;
  EXPECT_EQ(record.state, TServiceState::StopPending);
  EXPECT_EQ(record.pid, 17u);
}

TEST(ServiceStateFile, ReadRefusesMissingAndMalformedFiles) {
  test::TTempDir dir;
  std::string error;
  // None of the texts below carries pid 99, so a failed Read that filled in even part of the
  // record shows up in the last two checks.
  TServiceStateRecord record{TServiceState::Running, 99};
  EXPECT_FALSE(TServiceStateFile(dir / "missing").Read(record, error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // In order: nothing at all, no pid, no state, an unknown state name, a zero pid, a pid with a
  // letter behind it, and a pid above 4294967295, the largest 32-bit value.
  for (const char* text :
       {"", "state=running\n", "pid=12\n", "state=paused\npid=12\n", "state=running\npid=0\n",
        "state=running\npid=12x\n", "state=running\npid=99999999999\n"}) {
    test::WriteFileBytes(dir / "bad", text);
    // Cleared each round, so a message left by the previous text cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(TServiceStateFile(dir / "bad").Read(record, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // The record is well formed and a # line is accepted above, so only the size, 21 + 5000 = 5021
  // bytes, is left to refuse.
  test::WriteFileBytes(dir / "big", "state=running\npid=12\n" + std::string(5000, '#'));
  EXPECT_FALSE(TServiceStateFile(dir / "big").Read(record, error));
  EXPECT_EQ(record.state, TServiceState::Running);  // untouched by every failure
  EXPECT_EQ(record.pid, 99u);
}

TEST(ServiceStateFile, WriteIntoAMissingFolderFails) {
  test::TTempDir dir;
  EXPECT_FALSE(TServiceStateFile(dir / "no" / "vantrel.state").Write(TServiceState::Running, 1));
  // The folder exists here; the write is refused because Unknown has no name to put in the file.
  EXPECT_FALSE(TServiceStateFile(dir / "x").Write(TServiceState::Unknown, 1));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// The host reports each transition with this process's id: start pending when it is created, stop
// pending when its stop begins, stopped when it is destroyed. (Running, written as the loop begins,
// is seen by the end-to-end script while the real service runs.)
TEST(ServiceStateFile, FollowsTheHostsTransitions) {
  test::TTempDir dir;
  const TServiceStateFile file(TServiceStateFile::PathInHome(dir.Path()));
  // Reads the file afresh on each call. The checks are EXPECT because ASSERT cannot be used in a
  // lambda that returns a value.
  auto current = [&file] {
    TServiceStateRecord record;
    std::string error;
    EXPECT_TRUE(file.Read(record, error)) << error;
    EXPECT_EQ(record.pid, static_cast<std::uint32_t>(::getpid()));
    return record.state;
  };
  TStopSignal closing;
  TServiceHost host({SystemClock(), closing, metrics::ServiceMetrics()}, {});
  // Has to come before ServiceCreate, which is the call that reports start pending.
  host.EnableStateReports(file.Path());
  host.ServiceCreate();
  EXPECT_EQ(current(), TServiceState::StartPending);
  std::stop_source stop;
  // With the stop requested beforehand, ServiceExecute returns on this thread instead of running
  // on, and stop pending is the last state it leaves.
  stop.request_stop();
  host.ServiceExecute(stop.get_token());
  EXPECT_EQ(current(), TServiceState::StopPending);
  host.ServiceDestroy();
  EXPECT_EQ(current(), TServiceState::Stopped);
}

}  // namespace
}  // namespace vantrel
