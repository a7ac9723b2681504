#include "tools/platform-sim/Load.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>

namespace platformsim {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Commands in flight at most: past this a run sends nothing new until replies come back.
constexpr std::size_t kMaxInFlight = 200000;
// Round trips kept per run at most (a run of 100,000 commands a second for over a minute).
constexpr std::size_t kMaxRoundTrips = 8000000;
constexpr auto kTick = std::chrono::milliseconds(5);

std::string RunStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string("LOAD-") + buf + "-";
}

double Percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// The step through the device list from one command to the next: near the golden section of the
// list and prime to its length, so every meter gets its turn once per round and commands that
// follow each other go to meters far apart in the list (the meters of one gateway are listed
// together, and the service sends one command at a time per link). A step of 1 walks the list
// in order.
std::size_t SpreadStep(std::size_t n) {
  if (n < 3) return 1;
  std::size_t step = static_cast<std::size_t>(static_cast<double>(n) * 0.6180339887);
  while (std::gcd(step, n) != 1) ++step;
  return step;
}

std::string CommandText(const std::string& action, const std::string& prepose, const std::string& sn, bool clock) {
  json data = clock ? json::object() : json{{"road", "1100"}, {"dataNum", 1}};
  data["electricDeviceNum"] = sn;
  data["command"] = clock ? "0311" : "0811";
  return json{{"action", action}, {"preposeCode", prepose}, {"data", data}}.dump();
}

void Report(TState& st, double sendingSeconds) {
  auto& l = st.load;
  const std::uint64_t missing = l.inFlight.size();
  const double maxMs =
      l.roundTripUs.empty() ? 0 : static_cast<double>(*std::max_element(l.roundTripUs.begin(), l.roundTripUs.end())) / 1000.0;
  char line[640];
  std::snprintf(line, sizeof line,
                "platform-sim load rate %.1f/s for %.1f s (%s): sent %llu, answered %llu (ok %llu, refused %llu), missing %llu, "
                "skipped %llu, answered twice %llu, commands/s answered %.1f, round trip ms p50 %.1f p99 %.1f max %.1f",
                l.rate, sendingSeconds, l.inOrder ? "meters in list order" : "meters spread", static_cast<unsigned long long>(l.sent), static_cast<unsigned long long>(l.answered),
                static_cast<unsigned long long>(l.ok), static_cast<unsigned long long>(l.refused),
                static_cast<unsigned long long>(missing), static_cast<unsigned long long>(l.skipped),
                static_cast<unsigned long long>(l.twice),
                sendingSeconds > 0 ? static_cast<double>(l.answered) / sendingSeconds : 0.0, Percentile(l.roundTripUs, 0.50),
                Percentile(l.roundTripUs, 0.99), maxMs);
  l.result = line;
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

void NoteLoadReply(TState& st, const std::string& action, bool ok) {
  auto& l = st.load;
  const auto it = l.inFlight.find(action);
  if (it == l.inFlight.end()) {
    ++l.twice;  // answered twice (a run stops matching when its drain ends)
    return;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->second).count();
  l.inFlight.erase(it);
  ++l.answered;
  if (ok) {
    ++l.ok;
  } else {
    ++l.refused;
  }
  if (l.roundTripUs.size() < kMaxRoundTrips) l.roundTripUs.push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
}

asio::awaitable<void> RunLoad(TState& st, std::string prepose) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto& l = st.load;
  for (;;) {
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::use_awaitable);
    if (!l.asked) continue;
    l.asked = false;
    std::vector<std::string> serials;
    for (const json& m : st.meters) {
      if (m.is_object() && m.contains("electricDeviceNum") && m["electricDeviceNum"].is_string()) {
        serials.push_back(m["electricDeviceNum"].get<std::string>());
      }
    }
    if (serials.empty() || st.clients.empty()) {
      l.result = "platform-sim load not started: no meters or no WebSocket client";
      std::printf("%s\n", l.result.c_str());
      std::fflush(stdout);
      continue;
    }
    l.running = true;
    l.runId = RunStamp();
    l.inFlight.clear();
    l.roundTripUs.clear();
    l.sent = l.answered = l.ok = l.refused = l.skipped = l.twice = 0;
    const std::size_t step = l.inOrder ? 1 : SpreadStep(serials.size());
    const auto start = Clock::now();
    const auto sendingEnd = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(l.seconds));
    std::uint64_t due = 0;  // commands due so far (sent or skipped)
    while (Clock::now() < sendingEnd) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto dueNow = static_cast<std::uint64_t>(elapsed * l.rate);
      for (; due < dueNow && (l.count == 0 || due < l.count); ++due) {
        if (l.inFlight.size() >= kMaxInFlight) {
          ++l.skipped;
          continue;
        }
        char action[64];
        std::snprintf(action, sizeof action, "%s%09llu", l.runId.c_str(), static_cast<unsigned long long>(due));
        const std::string text = CommandText(action, prepose, serials[(due * step) % serials.size()], due % 2 == 1);
        l.inFlight.emplace(action, Clock::now());
        for (auto& client : st.clients) client.send(text);
        ++l.sent;
      }
      timer.expires_after(kTick);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const double sendingSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto drainEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(l.drain));
    while (!l.inFlight.empty() && Clock::now() < drainEnd) {
      timer.expires_after(kTick);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Report(st, sendingSeconds);
    l.inFlight.clear();
    std::vector<std::uint32_t>().swap(l.roundTripUs);
    l.running = false;
  }
}

}  // namespace platformsim
