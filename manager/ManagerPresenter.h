// TManagerPresenter: what Kestrin's window does, apart from any toolkit. It keeps the window's
// state (the service's executable, whether it was there when the window was shown, the last state
// code), runs the five actions with their lines to the memo and MAG.log, decides which actions are
// enabled, reads the state on every tick, and runs registering and removing as step sequences whose
// waits (1 s, 5 s) go through the view's single-shot timer, so the window keeps answering. The view
// (TManagerView: the Qt window, the Win32 window, a test's recorder) only shows what it is told and
// hands clicks and timer ticks back. When the window is shown it also runs the service's
// self-check (`vantrel --check`, a child process polled through the single-shot timer) and adds its
// lines to the memo. Everything runs on the window's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "manager/CheckRun.h"
#include "manager/ServiceControl.h"
#include "manager/StepSequence.h"

namespace vantrel {
class THSLog;
}

namespace vantrel::manager {

// The one service Kestrin manages.
inline constexpr const char* kServiceName = "TAVOPlatVantrel";
inline constexpr const char* kDisplayName = "TAVOPlatVantrel";
// The service's executable beside Kestrin: `vantrel` on Linux, `Vantrel.exe` on Windows.
inline constexpr const char* kServiceExecutable = "vantrel";
inline constexpr const char* kWindowsServiceExecutable = "Vantrel.exe";
inline constexpr const char* kServiceDescription = "TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等";
inline constexpr const char* kToolDate = "20240520";

enum class TActionId { GetState, Startup, Stop, Register, Delete };

struct TManagerTimings {
  std::chrono::milliseconds tick{1000};          // tmr1
  std::chrono::milliseconds registerWait{1000};  // between registering and starting
  std::chrono::milliseconds deleteWait{5000};    // between the stop and the removal
  std::chrono::milliseconds checkPoll{200};      // between two looks at the self-check's output
  std::chrono::milliseconds checkLimit{120000};  // the self-check is ended (killed) past it
};

struct TManagerOptions {
  std::filesystem::path appFolder;  // Kestrin's own folder, where the service's executable is looked for
  TManagerTimings timings;
  std::string executableName = kServiceExecutable;
  // The service's home folder, handed to the self-check as --home (empty: none given).
  std::filesystem::path serviceHome{};
  // Makes the self-check's child process; empty: no self-check.
  std::function<std::unique_ptr<TCheckRun>()> makeCheckRun{};
};

// What the presenter asks of a window. Called on the window's thread only.
class TManagerView {
 public:
  virtual ~TManagerView() = default;
  // lbl_1's text.
  virtual void ShowStateText(std::string_view text) = 0;
  // Appends one line to the memo.
  virtual void AppendMemoLine(std::string_view line) = 0;
  virtual void SetActionEnabled(TActionId id, bool enabled) = 0;
  // Calls `then` once after `delay` on this thread; dropped when the view goes away first.
  virtual void SingleShot(std::chrono::milliseconds delay, std::function<void()> then) = 0;
};

// "TAVOCorvel(Brenta电表)前置[TAVOPlatVantrel]服务管理工具(20240520)".
std::string WindowTitle();

class TManagerPresenter {
 public:
  // `view`, `control` and `log` (may be null) must outlive the presenter.
  TManagerPresenter(TManagerView& view, TServiceControl& control, THSLog* log, TManagerOptions options);

  // When the window is first shown: looks for the executable (a line when it is missing), checks
  // the right to manage services (a line when it is missing), reads the state.
  void FormShow();
  // What tmr1 does each second: reads the state, shows it and updates the actions.
  void tmr1Timer();
  // Runs an action as its button does; nothing when the action is disabled.
  void Execute(TActionId id);
  bool ActionEnabled(TActionId id) const;
  // Tells the view which actions are enabled now.
  void UpdateActions();
  // Appends a non-empty text to the memo and to MAG.log.
  void AddLogText(const std::string& text);
  // Whether a register or remove sequence is under way.
  bool Busy() const { return fSequence.Running(); }
  // Whether the self-check is under way.
  bool Checking() const { return fCheck != nullptr; }

  const TManagerOptions& Options() const { return fOptions; }
  const std::filesystem::path& File() const { return fFile; }
  bool FileExist() const { return fbFileExist; }
  TServiceStat ServiceStat() const { return fServiceStat; }

 private:
  // "<tag>...", then the routine, then "<tag>...True" or "<tag>...Fail" ("<tag> Err - ..." when it
  // raised); `afterTrue` runs when it returned true.
  void RoutineStep(const char* tag, const std::function<bool()>& routine,
                   const std::function<void()>& afterTrue = nullptr);
  TServiceStat ReadState();
  void Act_GetStateExecute();
  void Act_StartupExecute();
  void Act_StopExecute();
  void Act_RegisterExecute();
  void Act_DeleteExecute();
  // The self-check: started by FormShow, its output taken every checkPoll, a line per line.
  void StartCheck();
  void PollCheck();
  void TakeCheckLines(bool all);

  TManagerView& fView;
  TServiceControl& fControl;
  THSLog* fLog;
  TManagerOptions fOptions;
  std::filesystem::path fFile;
  bool fbFileExist = false;
  TServiceStat fServiceStat = kStateUnknown;
  TStepSequence fSequence;
  std::unique_ptr<TCheckRun> fCheck;
  std::string fCheckOutput;  // what the check wrote that is not yet a whole line
  std::chrono::milliseconds fCheckWaited{0};
};

}  // namespace vantrel::manager
