#include "service/core/ServiceHost.h"

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"

namespace vantrel {

namespace {
void LogSys(std::string text) { WriteLog(GLogSys, TQLogLevel::llMessage, std::move(text)); }
}  // namespace

// fClock is bound from fCoreOptions, not from the parameter, which has been moved from by then;
// this relies on fCoreOptions being declared first. Only a reference is kept, so a clock passed in
// must outlive the host.
TServiceHost::TServiceHost(TCoreOptions coreOptions)
    : fCoreOptions(std::move(coreOptions)),
      fClock(fCoreOptions.clock != nullptr ? *fCoreOptions.clock : SystemClock()) {}

TServiceHost::~TServiceHost() {
  if (fFactory) ServiceStop();
}

void TServiceHost::ServiceCreate() { LogSys("ServiceCreate"); }

void TServiceHost::ServiceDestroy() { LogSys("ServiceDestroy"); }

bool TServiceHost::ServiceStart() {
  LogSys("ServiceStart 01");
  LogSys("ServiceStart 02");
  // An existing factory is kept, so a second call returns true without building another. If the
  // constructor throws, fFactory stays null and the result is false.
  if (!fFactory) {
    LogSys("ServiceStart 03");
    try {
      fFactory = std::make_unique<TAppFactory>(fCoreOptions);
      fFactoryBinding.Bind(fFactory.get());
    } catch (const std::exception& e) {
      LogSys(fmt::format("ServiceStart Err - {}", e.what()));
    }
  }
  LogSys("ServiceStart 04");
  const bool started = fFactory != nullptr;
  LogSys(fmt::format("ServiceStart - {}", started ? "True" : "False"));
  return started;
}

void TServiceHost::ServiceExecute(std::stop_token stop) {
  while (fClock.SleepFor(kPassInterval, stop)) RunPass();
  ServiceStop();
}

void TServiceHost::RunPass() {
  if (!fFactoryReady) {
    if (fRetryCounter == 0 && fFactory) {
      std::string error;
      if (fFactory->Factory(error)) {
        LogSys("GAppFactory.Factory Succ");
        fFactoryReady = true;
      } else {
        LogSys(fmt::format("GAppFactory.Factory Err - {}", error));
      }
    }
    if (++fRetryCounter >= kRetryPasses) fRetryCounter = 0;
  }
  if (fFactoryReady) {
    const auto now = fClock.Steady();
    if (!fLastStatus || now - *fLastStatus >= kStatusInterval) {
      if (GAppRunClass != nullptr) LogSys(GAppRunClass->GetThreadsInfo("; "));
      fLastStatus = now;
    }
  }
}

void TServiceHost::ServiceStop() {
  if (fStopped) return;
  fStopped = true;
  LogSys("ServiceStop");
  fFactoryBinding.Bind(nullptr);
  fFactory.reset();
  fFactoryReady = false;
}

void TServiceHost::ServicePause() { LogSys("ServicePause"); }

void TServiceHost::ServiceContinue() { LogSys("ServiceContinue"); }

}  // namespace vantrel
