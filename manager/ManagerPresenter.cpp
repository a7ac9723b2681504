#include "manager/ManagerPresenter.h"

#include <exception>
#include <system_error>
#include <utility>

#include "manager/StateText.h"
#include "service/core/LogFile.h"
#include "service/core/Utf8Path.h"

namespace vantrel::manager {

namespace {

std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

constexpr TActionId kAllActions[] = {TActionId::GetState, TActionId::Startup, TActionId::Stop, TActionId::Register,
                                     TActionId::Delete};

}  // namespace

std::string WindowTitle() {
  return std::string("TAVOCorvel(Brenta电表)前置[") + kServiceName + "]服务管理工具(" + kToolDate + ")";
}

TManagerPresenter::TManagerPresenter(TManagerView& view, TServiceControl& control, THSLog* log,
                                     TManagerOptions options)
    : fView(view),
      fControl(control),
      fLog(log),
      fOptions(std::move(options)),
      fSequence([&view](std::chrono::milliseconds delay, std::function<void()> then) {
        view.SingleShot(delay, std::move(then));
      }) {}

void TManagerPresenter::FormShow() {
  fFile = fOptions.appFolder / fOptions.executableName;
  std::error_code ec;
  fbFileExist = std::filesystem::is_regular_file(fFile, ec);
  if (!fbFileExist) AddLogText("应用程序[" + fOptions.executableName + "]...不存在");
  std::string reason;
  try {
    if (!fControl.CheckAccess(reason)) AddLogText("无权管理服务 - " + reason);
  } catch (...) {
    AddLogText("无权管理服务 - " + ErrorText(std::current_exception()));
  }
  fServiceStat = ReadState();
  UpdateActions();
  if (fbFileExist && fOptions.makeCheckRun) StartCheck();
}

void TManagerPresenter::StartCheck() {
  AddLogText("[自检]...");
  std::vector<std::string> arguments{"--check"};
  if (!fOptions.serviceHome.empty()) {
    arguments.push_back("--home");
    arguments.push_back(Utf8OfPath(fOptions.serviceHome));
  }
  try {
    auto run = fOptions.makeCheckRun();
    std::string error;
    if (!run || !run->Start(fFile, arguments, error)) {
      AddLogText("[自检] Err - " + (error.empty() ? std::string("cannot start the check") : error));
      return;
    }
    fCheck = std::move(run);
    fCheckWaited = std::chrono::milliseconds{0};
    fView.SingleShot(fOptions.timings.checkPoll, [this] { PollCheck(); });
  } catch (...) {
    fCheck.reset();
    AddLogText("[自检] Err - " + ErrorText(std::current_exception()));
  }
}

void TManagerPresenter::TakeCheckLines(bool all) {
  std::size_t start = 0;
  for (std::size_t end; (end = fCheckOutput.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = fCheckOutput.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    AddLogText("[自检] " + line);
  }
  fCheckOutput.erase(0, start);
  if (all && !fCheckOutput.empty()) {
    AddLogText("[自检] " + fCheckOutput);
    fCheckOutput.clear();
  }
}

void TManagerPresenter::PollCheck() {
  if (!fCheck) return;
  try {
    int status = -1;
    const bool ended = fCheck->Poll(fCheckOutput, status);
    TakeCheckLines(ended);
    if (ended) {
      fCheck.reset();
      AddLogText(std::string("[自检]...") + (status == 0 ? "True" : "Fail"));
      return;
    }
    fCheckWaited += fOptions.timings.checkPoll;
    if (fCheckWaited >= fOptions.timings.checkLimit) {
      fCheck.reset();  // kills the child
      TakeCheckLines(true);
      AddLogText("[自检] Err - no end within " + std::to_string(fOptions.timings.checkLimit.count() / 1000) + " s");
      return;
    }
    fView.SingleShot(fOptions.timings.checkPoll, [this] { PollCheck(); });
  } catch (...) {
    fCheck.reset();
    AddLogText("[自检] Err - " + ErrorText(std::current_exception()));
  }
}

TServiceStat TManagerPresenter::ReadState() {
  try {
    return fControl.QueryServiceState(kServiceName);
  } catch (...) {
    return kStateUnknown;
  }
}

void TManagerPresenter::tmr1Timer() {
  fServiceStat = ReadState();
  fView.ShowStateText(StateText(fServiceStat));
  UpdateActions();
}

void TManagerPresenter::AddLogText(const std::string& text) {
  if (text.empty()) return;
  fView.AppendMemoLine(text);
  WriteLog(fLog, TQLogLevel::llMessage, text);
}

bool TManagerPresenter::ActionEnabled(TActionId id) const {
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

void TManagerPresenter::UpdateActions() {
  for (const TActionId id : kAllActions) fView.SetActionEnabled(id, ActionEnabled(id));
}

void TManagerPresenter::Execute(TActionId id) {
  if (!ActionEnabled(id)) return;
  switch (id) {
    case TActionId::GetState: Act_GetStateExecute(); break;
    case TActionId::Startup: Act_StartupExecute(); break;
    case TActionId::Stop: Act_StopExecute(); break;
    case TActionId::Register: Act_RegisterExecute(); break;
    case TActionId::Delete: Act_DeleteExecute(); break;
  }
  UpdateActions();
}

void TManagerPresenter::RoutineStep(const char* tag, const std::function<bool()>& routine,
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

void TManagerPresenter::Act_GetStateExecute() {
  AddLogText("[获取服务状态]...");
  try {
    const TServiceStat state = fControl.QueryServiceState(kServiceName);
    AddLogText(std::string("[获取服务状态]...True [") + std::string(StateText(state)) + "]");
  } catch (...) {
    AddLogText("[获取服务状态] Err - " + ErrorText(std::current_exception()));
  }
}

void TManagerPresenter::Act_StartupExecute() {
  RoutineStep("[启动服务]", [this] { return fControl.StartServices(kServiceName); });
}

void TManagerPresenter::Act_StopExecute() {
  RoutineStep("[停止服务]", [this] { return fControl.StopServices(kServiceName); });
}

void TManagerPresenter::Act_RegisterExecute() {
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

void TManagerPresenter::Act_DeleteExecute() {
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
