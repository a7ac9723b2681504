#include "service/core/ServiceLogs.h"

namespace vantrel {

THSLog* GLogSys = nullptr;
THSLog* GLogGateway = nullptr;
THSLog* GLogDevice = nullptr;
THSLog* GLogWS = nullptr;
THSLog* GLogBusiness = nullptr;

TServiceLogs::TServiceLogs(const TLogOptions& options)
    : fSys(std::make_unique<THSLog>("SYS.log", true, options)),
      fGateway(std::make_unique<THSLog>("GATAWAY.log", true, options)),
      fDevice(std::make_unique<THSLog>("DEVICE.log", true, options)),
      fWS(std::make_unique<THSLog>("WS.log", true, options)),
      fBusiness(std::make_unique<THSLog>("Business.log", true, options)) {
  GLogSys = fSys.get();
  GLogGateway = fGateway.get();
  GLogDevice = fDevice.get();
  GLogWS = fWS.get();
  GLogBusiness = fBusiness.get();
}

TServiceLogs::~TServiceLogs() {
  GLogSys = GLogGateway = GLogDevice = GLogWS = GLogBusiness = nullptr;
  fSys.reset();
  fGateway.reset();
  fDevice.reset();
  fWS.reset();
  fBusiness.reset();
}

void TServiceLogs::SetLevel(std::uint8_t level) {
  for (THSLog* log : {fSys.get(), fGateway.get(), fDevice.get(), fWS.get()}) log->SetLevel(level);
}

void TServiceLogs::FlushAll() {
  for (THSLog* log : {fSys.get(), fGateway.get(), fDevice.get(), fWS.get(), fBusiness.get()}) log->Flush();
}

}  // namespace vantrel
