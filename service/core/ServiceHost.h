// TServiceHost: the thin layer between the operating system and the application core. It builds the
// factory when the service starts, retries the start-up steps every 25 passes of its 200 ms loop
// until they succeed, writes the status line every 60 s, and tears the core down when the service
// stops. Everything here runs on the one service thread, except RequestPause/RequestContinue, which
// only log.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "service/core/Clock.h"
#include "service/core/GlobalBinding.h"
#include "service/core/AppLifecycle.h"

namespace vantrel {

class TServiceHost {
 public:
  static constexpr std::chrono::milliseconds kPassInterval{200};
  static constexpr int kRetryPasses = 25;
  static constexpr std::chrono::seconds kStatusInterval{60};

  explicit TServiceHost(TCoreOptions coreOptions = {});
  ~TServiceHost();
  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  void ServiceCreate();
  void ServiceDestroy();
  // Builds the factory; false when the core could not be built (the error is logged).
  bool ServiceStart();
  // Runs passes every 200 ms until `stop` is requested, then stops the service.
  void ServiceExecute(std::stop_token stop);
  // One pass of the loop (what follows each 200 ms sleep).
  void RunPass();
  void ServiceStop();
  void ServicePause();
  void ServiceContinue();

  bool FactoryReady() const { return fFactoryReady; }

 private:
  TCoreOptions fCoreOptions;
  TClock& fClock;
  TGlobalBinding<TAppFactory> fFactoryBinding{GAppFactory};
  std::unique_ptr<TAppFactory> fFactory;
  bool fFactoryReady = false;
  int fRetryCounter = 0;
  bool fStopped = false;
  std::optional<TClock::SteadyTime> fLastStatus;
};

}  // namespace vantrel
