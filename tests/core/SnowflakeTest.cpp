/*
 * Exercises a generator that packs local milliseconds since an epoch, a machine number and a
 * sequence into one 64-bit number, and issues a random text instead when the clock cannot give
 * such a number. The fixture supplies a fresh folder for the state file and a clock that moves
 * only when a test moves it, so the parts of an identifier can be checked exactly. Generators
 * built one after another on the same state file stand for successive runs: the time recorded by
 * one affects what the next may issue. The last test uses the system clock and several threads
 * instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "service/core/ClockBounds.h"
#include "service/core/IniFile.h"
#include "service/core/Snowflake.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

// Bits 0 to 11 hold the sequence, 12 to 21 the machine number, and those from 22 up the
// milliseconds. Millisecond 1, machine 981 and sequence 5 give 4194304 + 4018176 + 5 = 8212485.
class SnowflakeTest : public ::testing::Test {
 protected:
  std::filesystem::path StateFile() const { return dir / "Snowflake.ini"; }
  // Meant for the number form only: stoll stops at the first character that is not a digit, so a
  // random form could yield a meaningless number or throw.
  static std::int64_t Id(const std::string& text) { return std::stoll(text); }
  static std::int64_t MsPart(std::int64_t id) { return id >> 22; }
  static std::int64_t MachinePart(std::int64_t id) { return (id >> 12) & 0x3FF; }
  static std::int64_t SequencePart(std::int64_t id) { return id & 0xFFF; }

  test::TTempDir dir;
  TManualClock clock{FromLocalTime({2026, 12, 16, 8, 0, 0, 0})};
};

TEST_F(SnowflakeTest, SameMillisecondCountsUpAndCarriesTheMachineNumber) {
  TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
  const auto a = Id(gen.GetSnowflakeID());
  const auto b = Id(gen.GetSnowflakeID());
  EXPECT_EQ(b - a, 1);
  EXPECT_EQ(MachinePart(a), 981);
  EXPECT_EQ(SequencePart(a), 0);
  // 2026-12-16 08:00 local is this many milliseconds after 2020-01-01 08:00 local.
  EXPECT_EQ(MsPart(a), (LocalMilliseconds({2026, 12, 16, 8, 0, 0, 0}) - LocalMilliseconds({2020, 1, 1, 8, 0, 0, 0})));
  clock.Advance(std::chrono::milliseconds(1));
  const auto c = Id(gen.GetSnowflakeID());
  EXPECT_EQ(MsPart(c), MsPart(a) + 1);
  EXPECT_EQ(SequencePart(c), 0);
}

TEST_F(SnowflakeTest, The4097thIdOfAMillisecondMovesToTheNext) {
  TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
  std::int64_t last = 0;
  for (int i = 0; i < 4096; ++i) last = Id(gen.GetSnowflakeID());
  EXPECT_EQ(SequencePart(last), 4095);
  // The clock has not moved, so this identifier runs one millisecond ahead of it. Merely adding 1
  // to the last one would carry out of the sequence and turn machine 981 into 982.
  const auto next = Id(gen.GetSnowflakeID());
  EXPECT_EQ(MsPart(next), MsPart(last) + 1);
  EXPECT_EQ(SequencePart(next), 0);
  EXPECT_EQ(MachinePart(next), 981);
}

TEST_F(SnowflakeTest, ClockBehindTheRecordedTimeGivesTheRandomForm) {
  const std::regex randomForm("[0-9a-f]{32}_981");
  { TSnowflakeAlgorithm(981, false, StateFile(), clock).GetSnowflakeID(); }  // records 08:00:00.000
  const TIniFile ini(StateFile());
  EXPECT_EQ(ini.ReadString("param", "recordtime", ""), "2026-12-16 08:00:00.000");

  clock.Advance(-std::chrono::minutes(1));  // the next run starts a minute earlier
  TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
  std::set<std::string> seen;
  // Six draws, from 07:59:00 to 07:59:50. The last advance lands exactly on the recorded
  // 08:00:00.000, and the extra millisecond after the loop takes the clock past it.
  for (int s = 0; s < 60; s += 10) {
    const std::string id = gen.GetSnowflakeID();
    EXPECT_TRUE(std::regex_match(id, randomForm)) << id;
    EXPECT_TRUE(seen.insert(id).second);
    clock.Advance(std::chrono::seconds(10));
  }
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(std::regex_match(gen.GetSnowflakeID(), randomForm));  // past the recorded time again
}

TEST_F(SnowflakeTest, RecordTimeSurvivesARestartAndIdsNeverRepeat) {
  std::set<std::string> ids;
  for (int run = 0; run < 3; ++run) {
    // Only the second run sets the flag, so identifiers must stay distinct across a change of it
    // in both directions.
    TSnowflakeAlgorithm gen(981, run == 1, StateFile(), clock);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(ids.insert(gen.GetSnowflakeID()).second);
    // Each run takes 100 identifiers from one standing millisecond; this gives the next run a new
    // one.
    clock.Advance(std::chrono::milliseconds(1));
  }
}

TEST_F(SnowflakeTest, UnreadableStateFileMeansNow) {
  test::WriteFileBytes(StateFile(), "[param]\nrecordtime=yesterday\n");
  TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
  // A recorded time that cannot be read does not force the random form: the first identifier is a
  // number with sequence 0.
  EXPECT_EQ(SequencePart(Id(gen.GetSnowflakeID())), 0);
}

// At the earliest and the latest clock the service accepts, identifiers are positive numbers of at
// most 19 digits (so never taken for the platform's), carry their time, and keep their order.
TEST_F(SnowflakeTest, IdentifiersStayPositiveAndOrderedAtTheAcceptedBounds) {
  const std::regex number("[1-9][0-9]{0,18}");
  std::vector<std::int64_t> ids;
  for (const TLocalTime& bound : {BuildDate(), LatestAcceptedTime()}) {
    SCOPED_TRACE(FormatDateTimeMs(bound));
    // Makes each bound a first run, free of the time recorded for the other.
    std::filesystem::remove(StateFile());
    clock.SetWall(FromLocalTime(bound));
    // Makes sure the local time survives the conversion to the clock and back; otherwise the
    // millisecond check below would fail for a reason outside the generator.
    ASSERT_EQ(FormatDateTimeMs(ToLocalTime(clock.Now())), FormatDateTimeMs(bound));
    TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
    for (int i = 0; i < 2; ++i) {
      const std::string id = gen.GetSnowflakeID();
      ASSERT_TRUE(std::regex_match(id, number)) << id;
      ids.push_back(Id(id));
      EXPECT_EQ(MsPart(ids.back()), LocalMilliseconds(bound) - TSnowflakeAlgorithm::EpochLocalMs());
      EXPECT_EQ(MachinePart(ids.back()), 981);
    }
  }
  // Sorted and without equal neighbours means strictly rising, within each bound and from one to
  // the other.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Past the last millisecond the time field holds, and before the epoch, the random form is issued:
// never a negative number or one that wrapped round to a small one.
TEST_F(SnowflakeTest, AClockTheTimeFieldCannotHoldGivesTheRandomForm) {
  const std::regex randomForm("[0-9a-f]{32}_981");
  const TLocalTime last = LocalTimeFromMilliseconds(TSnowflakeAlgorithm::LastLocalMs());
  // The time has 41 bits, which with the 22 below leave the sign bit clear. 2^41 - 1 =
  // 2199023255551 ms is 25451 days and 15:47:35.551 after 2020-01-01 08:00.
  EXPECT_EQ(FormatDateTimeMs(last), "2089-09-06 23:47:35.551");
  clock.SetWall(FromLocalTime(last));
  TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
  std::int64_t previous = 0;
  // The bound is inclusive because the highest sequence is usable too: all 4096 numbers of this
  // millisecond are drawn, leaving no later one to move on to.
  for (int i = 0; i <= TSnowflakeAlgorithm::kMaxSequence; ++i) {
    const std::int64_t id = Id(gen.GetSnowflakeID());
    EXPECT_GT(id, previous);
    previous = id;
  }
  EXPECT_TRUE(std::regex_match(gen.GetSnowflakeID(), randomForm)) << "the last millisecond is used up";
  clock.Advance(std::chrono::hours(24 * 365 * 10));
  EXPECT_TRUE(std::regex_match(gen.GetSnowflakeID(), randomForm));

  clock.SetWall(FromLocalTime({1970, 1, 2, 0, 0, 0, 0}));
  // Without the old record, the random form can only come from the clock being before the epoch.
  std::filesystem::remove(StateFile());
  EXPECT_TRUE(std::regex_match(TSnowflakeAlgorithm(981, false, StateFile(), clock).GetSnowflakeID(), randomForm));
}

// A machine that started with its clock at 1970 records that time; once the clock is right, the
// next run issues identifiers again instead of the random form for decades.
TEST_F(SnowflakeTest, ARunAt1970DoesNotHoldLaterRunsToTheRandomForm) {
  clock.SetWall(FromLocalTime({1970, 1, 2, 0, 0, 0, 0}));
  { TSnowflakeAlgorithm(981, false, StateFile(), clock).GetSnowflakeID(); }
  clock.SetWall(FromLocalTime(BuildDate()));
  // The state file is kept this time, so this run starts from the 1970 record.
  TSnowflakeAlgorithm gen(981, false, StateFile(), clock);
  const std::string id = gen.GetSnowflakeID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{0,18}"))) << id;
}

TEST(Snowflake, ConcurrentCallersGetDistinctIds) {
  test::TTempDir dir;
  TSnowflakeAlgorithm gen(981, false, dir / "Snowflake.ini", SystemClock());
  // Sized before the threads start, since each holds a reference to its own element and growing
  // the vector would invalidate it.
  std::vector<std::vector<std::string>> perThread(4);
  {
    // The threads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (auto& out : perThread) {
      threads.emplace_back([&gen, &out] {
        for (int i = 0; i < 5000; ++i) out.push_back(gen.GetSnowflakeID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& out : perThread) all.insert(out.begin(), out.end());
  // The set drops duplicates, so one repeat among the 4 x 5000 identifiers makes it smaller than
  // 20000.
  EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
}  // namespace vantrel
