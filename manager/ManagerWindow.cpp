/*
 * Builds the window's widgets, polls the service control from a timer and turns clicks into calls
 * on it. Each poll stores the state in fServiceStat; ActionEnabled combines that cached state with
 * fbFileExist and fSequence, both to grey the buttons and to decide in Execute whether a click
 * counts. Start, stop and query run at once, while register and delete are handed to fSequence as
 * steps with waits. Exceptions from the control end as memo lines or as the unknown state, so none
 * reaches Qt's event loop from these handlers.
 */
#include "manager/ManagerWindow.h"

#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>

#include <exception>
#include <system_error>
#include <utility>

#include "manager/StateText.h"
#include "service/core/LogFile.h"

namespace vantrel::manager {

namespace {

// The window's own font is Tahoma; the captions' is Microsoft YaHei. Where these are missing (any
// Linux machine) the CJK font the project installs stands in, so the Chinese texts render.
QFont FontOf(const QStringList& families, int pixels) {
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixels);
  return font;
}

const QStringList kCaptionFamilies{QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                                   QStringLiteral("WenQuanYi Micro Hei")};
const QStringList kWindowFamilies{QStringLiteral("Tahoma"), QStringLiteral("WenQuanYi Micro Hei")};

// Rethrows the stored exception so that its type can be matched; one not derived from
// std::exception has no text to give. The pointer must not be null, which holds because callers
// pass std::current_exception() inside a catch block.
std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Until the first show runs FormShow, fbFileExist is false, so the closing UpdateActions leaves
// only btnQuery enabled.
Tfrm_SvrManager::Tfrm_SvrManager(TServiceControl& control, THSLog* log, TManagerOptions options, QWidget* parent)
    : QWidget(parent), fControl(control), fLog(log), fOptions(std::move(options)) {
  setObjectName(QStringLiteral("frm_SvrManager"));
  // Only the system menu (and its close button) on the title bar; the size is fixed.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(508, 290);
  setFont(FontOf(kWindowFamilies, 11));

  lbl_2 = new QLabel(QStringLiteral("服务状态:"), this);
  lbl_2->setObjectName(QStringLiteral("lbl_2"));
  lbl_2->setGeometry(9, 9, 89, 28);
  lbl_2->setFont(FontOf(kCaptionFamilies, 21));
  lbl_1 = new QLabel(QStringLiteral("------"), this);
  lbl_1->setObjectName(QStringLiteral("lbl_1"));
  // Placed at (111, 9), 28 high, and as wide as the window allows: a label sized to its text grows
  // to the right, and the longest state text needs more than the 54 pixels "------" does.
  lbl_1->setGeometry(111, 9, 508 - 111 - 9, 28);
  lbl_1->setFont(FontOf(kCaptionFamilies, 21));

  mmo_Log = new QPlainTextEdit(this);
  mmo_Log->setObjectName(QStringLiteral("mmo_Log"));
  mmo_Log->setGeometry(9, 46, 320, 231);
  mmo_Log->setReadOnly(true);
  // The memo shows every line the window writes; a day of clicking stays far below this.
  mmo_Log->setMaximumBlockCount(10000);

  // The tops are 47 pixels apart: a 44 pixel button and a gap of 3. All five pointers must be set
  // before UpdateActions runs, since it uses them without a null check.
  btnQuery = MakeButton("btnQuery", "获取状态", 46, TActionId::GetState);
  btnAct_Startup = MakeButton("btnAct_Startup", "启动服务", 93, TActionId::Startup);
  btnAct_Stop = MakeButton("btnAct_Stop", "停止服务", 140, TActionId::Stop);
  btnCreate = MakeButton("btnCreate", "注册服务", 187, TActionId::Register);
  btnDel = MakeButton("btnDel", "卸载服务", 234, TActionId::Delete);

  tmr1 = new QTimer(this);
  tmr1->setInterval(fOptions.timings.tick);
  QObject::connect(tmr1, &QTimer::timeout, this, [this] { tmr1Timer(); });
  // The first timeout comes one full interval later, so lbl_1 keeps "------" until then; FormShow
  // reads the state but does not write the label.
  tmr1->start();

  FormCreate();
  UpdateActions();
}

// The labels, memo, buttons and timer are children of the window and are deleted by its base
// class; fControl and fLog are only borrowed.
Tfrm_SvrManager::~Tfrm_SvrManager() = default;

QPushButton* Tfrm_SvrManager::MakeButton(const char* objectName, const char* caption, int top, TActionId id) {
  auto* button = new QPushButton(QString::fromUtf8(caption), this);
  button->setObjectName(QString::fromUtf8(objectName));
  button->setGeometry(335, top, 161, 44);
  button->setFont(FontOf(kCaptionFamilies, 19));
  QObject::connect(button, &QPushButton::clicked, this, [this, id] { Execute(id); });
  return button;
}

// Null is returned only for a value outside the enumeration, so UpdateActions can use the result
// directly.
QPushButton* Tfrm_SvrManager::Button(TActionId id) const {
  switch (id) {
    case TActionId::GetState: return btnQuery;
    case TActionId::Startup: return btnAct_Startup;
    case TActionId::Stop: return btnAct_Stop;
    case TActionId::Register: return btnCreate;
    case TActionId::Delete: return btnDel;
  }
  return nullptr;
}

void Tfrm_SvrManager::FormCreate() {
  setWindowTitle(QString::fromUtf8("TAVOCorvel(Brenta电表)前置[%1]服务管理工具(%2)")
                     .arg(QString::fromUtf8(kServiceName), QString::fromUtf8(kToolDate)));
}

// Qt sends this event at every show, for instance after hiding. fShown limits FormShow to the
// first, so fbFileExist keeps its first answer for the window's lifetime.
void Tfrm_SvrManager::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!fShown) {
    fShown = true;
    FormShow();
  }
}

void Tfrm_SvrManager::FormShow() {
  fFile = fOptions.appFolder / kServiceExecutable;
  // With an error code, a missing folder or denied access gives false instead of an exception.
  std::error_code ec;
  fbFileExist = std::filesystem::is_regular_file(fFile, ec);
  if (!fbFileExist) AddLogText(std::string("应用程序[") + kServiceExecutable + "]...不存在");
  std::string reason;
  try {
    // A refusal is only reported; it disables no button, and the state is still queried.
    if (!fControl.CheckAccess(reason)) AddLogText("无权管理服务 - " + reason);
    fServiceStat = fControl.QueryServiceState(kServiceName);
  } catch (...) {
    fServiceStat = kStateUnknown;
  }
  UpdateActions();
}

void Tfrm_SvrManager::tmr1Timer() {
  try {
    fServiceStat = fControl.QueryServiceState(kServiceName);
  } catch (...) {
    fServiceStat = kStateUnknown;
  }
  const std::string_view text = StateText(fServiceStat);
  // A string_view promises no terminating zero, so the length is passed along.
  lbl_1->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  UpdateActions();
}

void Tfrm_SvrManager::AddLogText(const std::string& text) {
  if (text.empty()) return;
  mmo_Log->appendPlainText(QString::fromStdString(text));
  WriteLog(fLog, TQLogLevel::llMessage, text);
}

// Example: with the file present and no sequence running, state 4 enables Stop and Delete, state 1
// Startup and Delete, state 0 only Register. In a pending or paused state only Delete remains
// beside GetState.
bool Tfrm_SvrManager::ActionEnabled(TActionId id) const {
  if (id == TActionId::GetState) return true;
  // One sequence at a time: what changes the service waits until the running one has finished.
  if (!fbFileExist || fSequence.Running()) return false;
  switch (id) {
    case TActionId::Register: return fServiceStat == kStateUnknown;
    case TActionId::Startup: return fServiceStat == kStateStopped;
    case TActionId::Stop: return fServiceStat == kStateRunning;
    case TActionId::Delete: return fServiceStat != kStateUnknown;
    case TActionId::GetState: break;
  }
  return true;
}

void Tfrm_SvrManager::UpdateActions() {
  for (const TActionId id : {TActionId::GetState, TActionId::Startup, TActionId::Stop, TActionId::Register,
                             TActionId::Delete}) {
    Button(id)->setEnabled(ActionEnabled(id));
  }
}

void Tfrm_SvrManager::Execute(TActionId id) {
  // Execute is public, so a call may come without an enabled button behind it.
  if (!ActionEnabled(id)) return;
  switch (id) {
    case TActionId::GetState: Act_GetStateExecute(); break;
    case TActionId::Startup: Act_StartupExecute(); break;
    case TActionId::Stop: Act_StopExecute(); break;
    case TActionId::Register: Act_RegisterExecute(); break;
    case TActionId::Delete: Act_DeleteExecute(); break;
  }
  // Shows the effect of a sequence just started. fServiceStat is not read again here; the next
  // tick does that.
  UpdateActions();
}

// No exception leaves this method, so a failing routine cannot break off the caller's sequence. If
// afterTrue throws, the memo shows "...True" followed by an " Err - " line for the same tag.
void Tfrm_SvrManager::RoutineStep(const char* tag, const std::function<bool()>& routine,
                                  const std::function<void()>& afterTrue) {
  AddLogText(std::string(tag) + "...");
  try {
    const bool ok = routine();
    AddLogText(std::string(tag) + "..." + (ok ? "True" : "Fail"));
    if (ok && afterTrue) afterTrue();
  } catch (...) {
    AddLogText(std::string(tag) + " Err - " + ErrorText(std::current_exception()));
  }
}

// Writes a fresh reading to the memo only; fServiceStat and lbl_1 wait for the tick. "True" means
// that the query returned, even with state 0.
void Tfrm_SvrManager::Act_GetStateExecute() {
  AddLogText("[获取服务状态]...");
  try {
    const TServiceStat state = fControl.QueryServiceState(kServiceName);
    AddLogText(std::string("[获取服务状态]...True [") + std::string(StateText(state)) + "]");
  } catch (...) {
    AddLogText("[获取服务状态] Err - " + ErrorText(std::current_exception()));
  }
}

void Tfrm_SvrManager::Act_StartupExecute() {
  RoutineStep("[启动服务]", [this] { return fControl.StartServices(kServiceName); });
}

void Tfrm_SvrManager::Act_StopExecute() {
  RoutineStep("[停止服务]", [this] { return fControl.StopServices(kServiceName); });
}

// The steps return nothing, so a failed registration does not cancel the start, which then reports
// its own result. The start is called directly because Execute refuses it while the sequence runs.
void Tfrm_SvrManager::Act_RegisterExecute() {
  fSequence.Start(
      {{std::chrono::milliseconds{0},
        [this] {
          RoutineStep(
              "[注册服务]", [this] { return fControl.InstallServices(kServiceName, kDisplayName, fFile); },
              [this] { fControl.WriteDescription(kServiceName, kServiceDescription); });
        }},
       {fOptions.timings.registerWait, [this] { Act_StartupExecute(); }}},
      [this] { UpdateActions(); });
}

// StopServices does not wait for the service to end, hence the pause before removal. Removal is
// tried whatever the stop returned, so an already stopped service can be deleted too. RoutineStep
// does not fit here, as the opening line and the result belong to different steps.
void Tfrm_SvrManager::Act_DeleteExecute() {
  fSequence.Start({{std::chrono::milliseconds{0},
                    [this] {
                      Act_StopExecute();
                      AddLogText("[卸载服务]...");
                    }},
                   {fOptions.timings.deleteWait,
                    [this] {
                      try {
                        const bool ok = fControl.UnInstallServices(kServiceName);
                        AddLogText(std::string("[卸载服务]...") + (ok ? "True" : "Fail"));
                      } catch (...) {
                        AddLogText("[卸载服务] Err - " + ErrorText(std::current_exception()));
                      }
                    }}},
                  [this] { UpdateActions(); });
}

}  // namespace vantrel::manager
