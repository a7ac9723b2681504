#include "service/core/AppLifecycle.h"

#include "service/core/AppPath.h"
#include "service/core/LogFolderBudget.h"

namespace vantrel {

TAppFactory* GAppFactory = nullptr;

namespace {
constexpr double kLogKeepDays = 15.0;
}

TAppFactory::TAppFactory(TCoreOptions options) {
  GAppClosing = false;
  TClock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  const std::filesystem::path logFolder =
      options.logFolder.empty() ? TAppPara::HomePath() / "log" : options.logFolder;
  fRunClass = std::make_unique<TAppRunClass>(std::move(options));
  fRunClassBinding.Bind(fRunClass.get());
  try {
    RemoveOldLogFiles(logFolder, NowDateTime(clock) - kLogKeepDays);
  } catch (...) {
    // a failed cleanup must not keep the service from starting
  }
}

TAppFactory::~TAppFactory() {
  GAppClosing = true;
  if (!fRunClass) return;
  try {
    // Workers end before the services they may relay through are stopped.
    fRunClass->DestroyThread();
    fRunClass->UnActiveService();
    fRunClassBinding.Bind(nullptr);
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
