/*
 * Builds the application core, runs its four start-up steps and takes it down again. The closing
 * signal is cleared before the core exists and raised before its workers are ended. A failed step
 * leaves the core in place, so Factory can be called again on the same object.
 */
#include "service/app/AppLifecycle.h"

#include "service/core/AppPath.h"
#include "service/core/LogFolderBudget.h"

namespace vantrel {

namespace {
constexpr double kLogKeepDays = 15.0;
}

TAppFactory::TAppFactory(const TEnvironment& env, TCoreOptions options) : fClosing(env.closing) {
  fClosing.Clear();
  // Worked out before options is moved into the core below; after the move its logFolder could no
  // longer be relied on.
  const std::filesystem::path logFolder =
      options.logFolder.empty() ? TAppPara::HomePath() / "log" : options.logFolder;
  fRunClass = std::make_unique<TAppRunClass>(env, std::move(options));
  try {
    RemoveOldLogFiles(logFolder, NowDateTime(env.clock) - kLogKeepDays);
  } catch (...) {
    // a failed cleanup must not keep the service from starting
  }
}

TAppFactory::~TAppFactory() {
  fClosing.Raise();
  if (!fRunClass) return;
  try {
    fRunClass->DestroyThread();
    fRunClass->UnActiveService();
    fRunClass.reset();
  } catch (...) {
    // tearing down goes on regardless
  }
}

bool TAppFactory::Factory(std::string& sErr) {
  TAppRunClass& core = *fRunClass;
  const char* failed = nullptr;
  if (!core.InitGlobalParam()) {
    failed = "初始化错误- 系统参数";
  } else if (!core.InitDBOBJ()) {
    failed = "初始化错误- 对象";
  } else if (!core.InitThread(false)) {
    failed = "初始化错误- 线程";
  } else if (!core.ActiveService()) {
    failed = "初始化错误- 启动服务";
  }
  if (failed == nullptr) return true;
  sErr = failed;
  return false;
}

}  // namespace vantrel
