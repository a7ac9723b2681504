// Tfrm_SvrManager: Kestrin's window in Qt Widgets, a view of TManagerPresenter (which holds what
// the window does: the actions, their lines, which are enabled, the waits). It builds the controls
// of ManagerLayout.h, shows what the presenter tells it, hands it clicks and the 1 s tick, and runs
// the presenter's waits on single-shot timers that die with the window. Everything runs on the GUI
// thread.
#pragma once

#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "manager/ManagerPresenter.h"
#include "manager/ServiceControl.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QTimer;

namespace vantrel {
class THSLog;
}

namespace vantrel::manager {

class Tfrm_SvrManager final : public QWidget, private TManagerView {
 public:
  using TActionId = manager::TActionId;

  // `control` and `log` (may be null) must outlive the window.
  Tfrm_SvrManager(TServiceControl& control, THSLog* log, TManagerOptions options, QWidget* parent = nullptr);
  ~Tfrm_SvrManager() override;

  // Appends a non-empty text to the memo and to MAG.log.
  void AddLogText(const std::string& text) { fPresenter.AddLogText(text); }
  // What tmr1 does each second: reads the state, shows it and updates the actions.
  void tmr1Timer() { fPresenter.tmr1Timer(); }
  // Runs an action as its button does; nothing when the action is disabled.
  void Execute(TActionId id) { fPresenter.Execute(id); }
  bool ActionEnabled(TActionId id) const { return fPresenter.ActionEnabled(id); }
  // Whether a register or remove sequence is under way.
  bool Busy() const { return fPresenter.Busy(); }

  const std::filesystem::path& File() const { return fPresenter.File(); }
  bool FileExist() const { return fPresenter.FileExist(); }
  TServiceStat ServiceStat() const { return fPresenter.ServiceStat(); }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowStateText(std::string_view text) override;
  void AppendMemoLine(std::string_view line) override;
  void SetActionEnabled(TActionId id, bool enabled) override;
  void SingleShot(std::chrono::milliseconds delay, std::function<void()> then) override;

  QPushButton* Button(TActionId id) const;

  TManagerPresenter fPresenter;
  bool fShown = false;
  QLabel* lbl_2 = nullptr;
  QLabel* lbl_1 = nullptr;
  QPlainTextEdit* mmo_Log = nullptr;
  QPushButton* fButtons[5] = {};
  QTimer* tmr1 = nullptr;
};

}  // namespace vantrel::manager
