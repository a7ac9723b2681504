// Replies still waiting at a stop are kept in the home folder and taken over by the next start:
// oldest first, ahead of anything new, each once (the file goes once taken over), under the same
// bounds as any waiting text (their age counted from when they were first queued), every drop
// logged. A file that is not exactly what the service writes is set aside and logged; a file that
// cannot be written has each of its texts logged as dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/outbound/SendQueue.h"
#include "service/outbound/SendQueueFile.h"
#include "service/protocol/JsonDepth.h"
#include "tests/platform/WorkerTestSupport.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> Drain(TWSSendQueue& queue) { return TakeAllTexts(queue); }

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

class KeptRepliesTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return fLogs.Dir() / TKeptReplies::kFileName; }

  TLogsInTempDir fLogs;
  TManualClock fClock{SystemClock().Now()};
};

TEST_F(KeptRepliesTest, WhatWaitsAtAStopIsSentAfterTheNextStartOnce) {
  {
    TWSSendQueue queue(fClock);
    TKeptReplies kept(queue, File(), fClock);  // nothing to take over
    queue.WriteWSQueue(R"({"action":"A1","msg":"成功"})");
    fClock.Advance(5s);
    queue.WriteWSQueue(R"({"action":"A2","msg":"say \"hi\"\\"})");
    queue.WriteWSQueue("A3");
  }  // the stop
  ASSERT_TRUE(std::filesystem::exists(File()));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replies are the service's own";
  EXPECT_THAT(fLogs.NewLines("SYS.log"), Contains(HasSubstr("[WS]发送队列 - 保存 - 3条 - ")));

  fClock.Advance(60s);  // the service is down for a minute
  TWSSendQueue second(fClock);
  {
    TKeptReplies kept(second, File(), fClock);
    EXPECT_FALSE(std::filesystem::exists(File())) << "taken over: gone before anything is sent";
    EXPECT_THAT(fLogs.NewLines("SYS.log"), Contains(HasSubstr("[WS]发送队列 - 恢复 - 3条 - ")));
    EXPECT_THAT(Drain(second), ElementsAre(R"({"action":"A1","msg":"成功"})", R"({"action":"A2","msg":"say \"hi\"\\"})", "A3"));
  }  // stopped again with nothing waiting: no file
  EXPECT_FALSE(std::filesystem::exists(File()));
  TWSSendQueue third(fClock);
  TKeptReplies kept(third, File(), fClock);
  EXPECT_EQ(third.Count(), 0u) << "delivered once, not again after a second restart";
}

TEST_F(KeptRepliesTest, TakenOverAheadOfNewRepliesUnderTheSameBounds) {
  {
    TWSSendQueue queue(fClock);
    TKeptReplies kept(queue, File(), fClock);
    for (const char* t : {"old1", "old2", "old3"}) {
      queue.WriteWSQueue(t);
      fClock.Advance(20s);
    }
    fClock.Advance(20s);  // the stop: old1 has waited 80 s, old2 60 s, old3 40 s
  }
  fLogs.NewLines("SYS.log");
  fClock.Advance(10s);  // down for 10 s: at the start old1 is 90 s old, old2 70 s, old3 50 s
  TWSSendQueue queue(fClock);
  TKeptReplies kept(queue, File(), fClock);
  queue.WriteWSQueue("new");
  // The run's bounds, once Config.INI is read: three texts, 60 s.
  queue.SetHoldLimits(3, 60s);
  queue.DropExpired();
  EXPECT_THAT(Drain(queue), ElementsAre("old3", "new"));
  EXPECT_THAT(Matching(fLogs.NewLines("SYS.log"), "丢弃"),
              ElementsAre("[WS]发送数据 - 丢弃 - 超出保留条数[3] - old1 ", "[WS]发送数据 - 丢弃 - 超出保留时长[60秒] - old2 "));
}

// A stop with the queue at its byte bound, which is the file's bound too: the file's quoting makes
// it longer than the texts, so the oldest that do not fit are dropped, each with its line, and the
// file is never larger than the next start takes over; that start takes every text kept, once.
TEST_F(KeptRepliesTest, AQueueAtItsByteBoundIsKeptWithinWhatTheNextStartTakesOver) {
  constexpr std::uintmax_t kBound = 8 * 1024;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string t = fmt::format(R"({{"action":"KEPT-{:03}","msg":"成功","data":{{"v":")", i);
    t.resize(97, 'v');  // 100 bytes with its end
    texts.push_back(t + R"("}})");
  }
  {
    TWSSendQueue queue(fClock);
    queue.SetHoldLimits(1000, 1h, kBound);
    TKeptReplies kept(queue, File(), fClock, kBound);
    for (const auto& t : texts) queue.WriteWSQueue(t);
    ASSERT_GT(queue.Bytes(), kBound - 100) << "at the bound";
    ASSERT_LE(queue.Bytes(), kBound);
  }
  ASSERT_TRUE(std::filesystem::exists(File()));
  EXPECT_LE(std::filesystem::file_size(File()), kBound);
  const std::vector<std::string> stopLines = fLogs.NewLines("SYS.log");
  const auto keptLine = Matching(stopLines, "[WS]发送队列 - 保存 - ");
  ASSERT_EQ(keptLine.size(), 1u);
  const std::size_t keptCount = std::stoul(keptLine[0].substr(keptLine[0].find("保存 - ") + std::string("保存 - ").size()));
  const std::size_t heldCount = kBound / 100;  // what the queue held: 81 texts of 100 bytes
  ASSERT_GT(keptCount, 0u);
  ASSERT_LT(keptCount, heldCount) << "the file's quoting is longer than the texts: some had to go";
  std::vector<std::string> dropLines;
  for (std::size_t i = texts.size() - heldCount; i < texts.size() - keptCount; ++i) {
    dropLines.push_back(fmt::format("[WS]发送数据 - 丢弃 - 超出保存上限[{}字节] - {} ", kBound, texts[i]));
  }
  EXPECT_THAT(Matching(stopLines, "超出保存上限"), ElementsAreArray(dropLines)) << "the oldest, each with its line";

  TWSSendQueue second(fClock);
  {
    TKeptReplies kept(second, File(), fClock, kBound);
    EXPECT_THAT(FilesStartingWith(fLogs.Dir().Path(), std::string(TKeptReplies::kFileName) + ".bad-"), IsEmpty())
        << "the start took the file over";
    EXPECT_THAT(Drain(second), ElementsAreArray(texts.end() - static_cast<std::ptrdiff_t>(keptCount), texts.end()));
  }
  TWSSendQueue third(fClock);
  TKeptReplies again(third, File(), fClock, kBound);
  EXPECT_EQ(third.Count(), 0u) << "once";
}

TEST_F(KeptRepliesTest, AFileThatIsNotWhatTheServiceWritesIsSetAsideAndNothingOfItIsSent) {
  const std::string good = FormatKeptTexts({{"r1", 1}, {"r2", 2}});
  struct TCase {
    const char* name;
    std::string bytes;
  };
  const TCase cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a text short", FormatKeptTexts({{"r1", 1}}).substr(0, 52) + good.substr(good.find('\n') + 1, 20)},
      {"a text more than counted", good + R"({"queuedAt":3,"text":"r3"})" "\n"},
      {"another format", R"({"format":"other","version":1,"count":0})" "\n"},
      {"another version", R"({"format":"vantrel-send-queue","version":2,"count":0})" "\n"},
      {"a count no file holds", R"({"format":"vantrel-send-queue","version":1,"count":99999999999999})" "\n"},
      {"a negative count", R"({"format":"vantrel-send-queue","version":1,"count":-1})" "\n"},
      {"a record without its text",
       R"({"format":"vantrel-send-queue","version":1,"count":1})" "\n" R"({"queuedAt":1})" "\n"},
      {"an empty text", R"({"format":"vantrel-send-queue","version":1,"count":1})" "\n" R"({"queuedAt":1,"text":""})" "\n"},
      {"a time that is not a number",
       R"({"format":"vantrel-send-queue","version":1,"count":1})" "\n" R"({"queuedAt":"1","text":"r"})" "\n"},
      {"junk", std::string("\x00\xff\n{\n", 5)},
      // Nested past the limit of every outside text: refused like a line that does not parse.
      {"a record nested deep",
       R"({"format":"vantrel-send-queue","version":1,"count":1})" "\n" R"({"queuedAt":1,"text":"r","x":)" +
           NestedJson(200'000) + "}\n"},
      {"a record one past the limit",
       R"({"format":"vantrel-send-queue","version":1,"count":1})" "\n" R"({"queuedAt":1,"text":"r","x":)" +
           NestedJson(kMaxJsonDepth) + "}\n"},
      // The service never writes a NUL (a text's NUL is kept as \u0000): one is a damaged file,
      // and what follows it is not read as part of the line.
      {"a NUL after a record",
       R"({"format":"vantrel-send-queue","version":1,"count":1})" "\n" R"({"queuedAt":1,"text":"r"})" +
           std::string("\0\"[[[", 5) + "\n"},
      {"a head nested deep", R"({"format":"vantrel-send-queue","version":1,"count":0,"x":)" + NestedJson(100'000) + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTempDir dir;
    const auto file = dir / TKeptReplies::kFileName;
    WriteFileBytes(file, c.bytes);
    TWSSendQueue queue(fClock);
    TKeptReplies kept(queue, file, fClock);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto aside = FilesStartingWith(dir.Path(), std::string(TKeptReplies::kFileName) + ".bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFileBytes(aside[0]), c.bytes) << "kept as it was, for whoever looks into it";
    EXPECT_THAT(fLogs.NewLines("SYS.log"), Contains(HasSubstr("[WS]发送队列 - 恢复 - 文件无效[")));
  }
  // The file the service writes reads back as written.
  std::string reason;
  const auto parsed = ParseKeptTexts(good, reason);
  ASSERT_TRUE(parsed) << reason;
  EXPECT_EQ(*parsed, (std::vector<TKeptText>{{"r1", 1}, {"r2", 2}}));
  // Brackets inside a kept text are text, however many.
  const std::vector<TKeptText> brackets{{std::string(100'000, '[') + "\"{", 3}};
  const auto again = ParseKeptTexts(FormatKeptTexts(brackets), reason);
  ASSERT_TRUE(again) << reason;
  EXPECT_EQ(*again, brackets);
}

TEST_F(KeptRepliesTest, TextsThatCannotBeKeptAreEachLoggedAsDropped) {
  TWSSendQueue queue(fClock);
  {
    TKeptReplies kept(queue, fLogs.Dir() / "no-such-folder" / TKeptReplies::kFileName, fClock);
    queue.WriteWSQueue("r1");
    queue.WriteWSQueue("r2");
  }
  const auto lines = fLogs.NewLines("SYS.log");
  EXPECT_THAT(lines, Contains(HasSubstr("[WS]发送队列 - 保存 - 失败 - ")));
  EXPECT_THAT(Matching(lines, "丢弃"),
              ElementsAre("[WS]发送数据 - 丢弃 - 保存失败 - r1 ", "[WS]发送数据 - 丢弃 - 保存失败 - r2 "));
}

}  // namespace
}  // namespace vantrel::test
