/*
 * Plays the platform's side unattended: a coroutine wakes at a fixed delay, takes the next command
 * from a fixed round and sends it as JSON to every connected client. One counter, `turn`, picks
 * both meter and command and also numbers the action and the bill. Nothing is sent while there is
 * no client or no meter. The summary only reads the counters in `st.demo`; of these, the code here
 * advances just `sent`.
 */
#include "tools/platform-sim/Demo.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <ctime>

namespace platformsim {

namespace {

namespace asio = boost::asio;

// The formatted text must fit 31 characters plus the terminator; the run ID takes 14.
std::string Stamp(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The round of commands, with the parameters each needs beyond the meter's number.
struct TDemoCommand {
  const char* command;
  const char* what;
  json params;
};

const std::array<TDemoCommand, 5>& Round() {
  static const std::array<TDemoCommand, 5> round{{
      {"0311", "read the clock", json::object()},
      {"0811", "read the data", {{"road", "1100"}, {"dataNum", 1}}},
      {"6414", "buy 50.00 of electricity", {{"value", 50.0}, {"type", 1}}},
      {"211C", "open the relay of road 1", {{"road", 1}, {"state", "1C"}}},
      {"221C", "close the relay of road 1", {{"road", 1}}},
  }};
  return round;
}

// "Answered" is not counted separately but is the sum of ok and refused.
void PrintSummary(const TState& st) {
  const auto& c = st.demo;
  std::printf("platform-sim demo  link %s | commands sent %llu, answered %llu (ok %llu, refused %llu) | "
              "readings submitted %llu in %llu batches\n",
              st.clients.empty() ? "down" : "up", static_cast<unsigned long long>(c.sent),
              static_cast<unsigned long long>(c.ok + c.refused), static_cast<unsigned long long>(c.ok),
              static_cast<unsigned long long>(c.refused), static_cast<unsigned long long>(c.readingsSubmitted),
              static_cast<unsigned long long>(c.submissions));
  std::fflush(stdout);
}

}  // namespace

// `st` is held by reference across every suspension, so it must outlive the coroutine; `prepose`
// is taken by value and lives in the coroutine itself.
asio::awaitable<void> RunDemo(TState& st, std::chrono::milliseconds every, std::string prepose) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string runId = Stamp("%Y%m%d%H%M%S");
  auto nextSummary = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t turn = 0;
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    if (!st.clients.empty() && !st.meters.empty()) {
      const json& meter = st.meters[turn % st.meters.size()];
      // The command changes only after every meter has had it: with 3 meters, turns 0 to 2 send
      // 0311, turns 3 to 5 send 0811, and turn 15 starts the round again.
      const TDemoCommand& c = Round()[(turn / st.meters.size()) % Round().size()];
      // A copy, because the table is static and the fields added below must not stay in it.
      json data = c.params;
      data["electricDeviceNum"] = meter.value("electricDeviceNum", "");
      data["command"] = c.command;
      // With 2 meters the first purchase falls on turn 4 and gets bill 10000004.
      if (std::string(c.command) == "6414") data["billNo"] = std::to_string(10000000 + turn);
      // Identifiers of more than 19 characters: the service answers the platform only for those.
      char action[64];
      // Gives at least 31 characters; the run ID keeps actions of runs started in different
      // seconds apart.
      std::snprintf(action, sizeof action, "DEMO-%s-%06zu-%s", runId.c_str(), turn, c.command);
      const std::string text = json{{"action", action}, {"preposeCode", prepose}, {"data", data}}.dump();
      for (auto& client : st.clients) client.send(text);
      ++st.demo.sent;
      std::printf("platform-sim demo  sent %s to meter %s: %s\n", c.command, data["electricDeviceNum"].get<std::string>().c_str(),
                  c.what);
      // Advances only after a send, so the round resumes where it paused when the link returns.
      ++turn;
    }
    if (std::chrono::steady_clock::now() >= nextSummary) {
      PrintSummary(st);
      // The due time is tested once per wake, so summaries come no more often than `every`.
      nextSummary += std::chrono::seconds(5);
    }
  }
}

}  // namespace platformsim
