// Tfrm_SvrManager: Kestrin's window. It shows the service's state (read every second), five
// buttons for its actions (get the state, start, stop, register, remove), enabled by the state and
// by whether the service's executable lies beside Kestrin, and a memo in which every step of an
// action is written (and to MAG.log). Registering and removing wait between their steps (1 s and
// 5 s) on timers, so the window keeps answering; while such a sequence runs, the other actions
// that change the service stay disabled. Everything runs on the GUI thread.
#pragma once

#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "manager/ServiceControl.h"
#include "manager/StepSequence.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QTimer;

namespace vantrel {
class THSLog;
}

namespace vantrel::manager {

// The one service Kestrin manages.
inline constexpr const char* kServiceName = "TAVOPlatVantrel";
inline constexpr const char* kDisplayName = "TAVOPlatVantrel";
inline constexpr const char* kServiceExecutable = "vantrel";
inline constexpr const char* kServiceDescription = "TAVOCorvel(电表前置)服务程序，提供通讯服务、业务服务等";
inline constexpr const char* kToolDate = "20240520";

struct TManagerTimings {
  std::chrono::milliseconds tick{1000};          // tmr1
  std::chrono::milliseconds registerWait{1000};  // between registering and starting
  std::chrono::milliseconds deleteWait{5000};    // between the stop and the removal
};

struct TManagerOptions {
  std::filesystem::path appFolder;  // Kestrin's own folder, where the service's executable is looked for
  TManagerTimings timings;
};

class Tfrm_SvrManager final : public QWidget {
 public:
  enum class TActionId { GetState, Startup, Stop, Register, Delete };

  // `control` and `log` (may be null) must outlive the window.
  Tfrm_SvrManager(TServiceControl& control, THSLog* log, TManagerOptions options, QWidget* parent = nullptr);
  ~Tfrm_SvrManager() override;

  // Appends a non-empty text to the memo and to MAG.log.
  void AddLogText(const std::string& text);
  // What tmr1 does each second: reads the state, shows it and updates the actions.
  void tmr1Timer();
  // Runs an action as its button does; nothing when the action is disabled.
  void Execute(TActionId id);
  bool ActionEnabled(TActionId id) const;
  // Whether a register or remove sequence is under way.
  bool Busy() const { return fSequence.Running(); }

  const std::filesystem::path& File() const { return fFile; }
  bool FileExist() const { return fbFileExist; }
  TServiceStat ServiceStat() const { return fServiceStat; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void UpdateActions();
  QPushButton* MakeButton(const char* objectName, const char* caption, int top, TActionId id);
  QPushButton* Button(TActionId id) const;

  // "<tag>...", then the routine, then "<tag>...True" or "<tag>...Fail" ("<tag> Err - ..." when it
  // raised); `afterTrue` runs when it returned true.
  void RoutineStep(const char* tag, const std::function<bool()>& routine,
                   const std::function<void()>& afterTrue = nullptr);
  void Act_GetStateExecute();
  void Act_StartupExecute();
  void Act_StopExecute();
  void Act_RegisterExecute();
  void Act_DeleteExecute();

  TServiceControl& fControl;
  THSLog* fLog;
  TManagerOptions fOptions;
  std::filesystem::path fFile;
  bool fbFileExist = false;
  TServiceStat fServiceStat = kStateUnknown;
  bool fShown = false;
  TStepSequence fSequence{*this};

  QLabel* lbl_2 = nullptr;
  QLabel* lbl_1 = nullptr;
  QPlainTextEdit* mmo_Log = nullptr;
  QPushButton* btnQuery = nullptr;
  QPushButton* btnAct_Startup = nullptr;
  QPushButton* btnAct_Stop = nullptr;
  QPushButton* btnCreate = nullptr;
  QPushButton* btnDel = nullptr;
  QTimer* tmr1 = nullptr;
};

}  // namespace vantrel::manager
