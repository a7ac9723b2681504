// A view of TManagerPresenter that records what it is told (the state text, the memo's lines, the
// enabled actions) and keeps the single-shot timers it is handed, which the test runs when they
// fall due, for the presenter's tests on Linux and under wine. Used on the test's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "manager/ManagerPresenter.h"

namespace vantrel::manager::test {

class TRecordingView final : public TManagerView {
 public:
  struct TTimer {
    std::chrono::milliseconds delay;
    std::chrono::steady_clock::time_point due;
    std::function<void()> then;
  };

  std::string stateText = "------";
  std::vector<std::string> memo;
  bool enabled[5] = {};
  std::vector<TTimer> timers;              // pending, in the order they were asked for
  std::vector<std::chrono::milliseconds> delays;  // every delay asked for

  void ShowStateText(std::string_view text) override { stateText = text; }
  void AppendMemoLine(std::string_view line) override { memo.emplace_back(line); }
  void SetActionEnabled(TActionId id, bool on) override { enabled[static_cast<int>(id)] = on; }
  void SingleShot(std::chrono::milliseconds delay, std::function<void()> then) override {
    delays.push_back(delay);
    timers.push_back({delay, std::chrono::steady_clock::now() + delay, std::move(then)});
  }

  // The enabled actions as the buttons' names, in the window's order.
  std::vector<std::string> EnabledButtons() const {
    static constexpr const char* kNames[] = {"btnQuery", "btnAct_Startup", "btnAct_Stop", "btnCreate", "btnDel"};
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
      if (enabled[i]) names.emplace_back(kNames[i]);
    }
    return names;
  }

  // Runs the pending timers as they fall due (sleeping until then), also those they ask for, until
  // none is left; false when one is still pending after `limit`.
  bool RunTimers(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!timers.empty()) {
      if (timers.front().due > deadline) return false;
      std::this_thread::sleep_until(timers.front().due);
      TTimer timer = std::move(timers.front());
      timers.erase(timers.begin());
      timer.then();
    }
    return true;
  }
};

}  // namespace vantrel::manager::test
