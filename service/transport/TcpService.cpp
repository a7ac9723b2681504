#include "service/transport/TcpService.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/core/RunPara.h"
#include "service/transport/TcpEngine.h"

namespace vantrel {

using tcp_detail::LogSys;

TConnLimits TConnLimits::FromRunPara(const TLimitPara& limits) {
  TConnLimits result;
  result.inMaxBytes = static_cast<std::size_t>(std::max(limits.iConnInMaxKB, 1)) * 1024;
  result.outMaxBytes = static_cast<std::size_t>(std::max(limits.iConnOutMaxKB, 1)) * 1024;
  result.writeTimeOut = std::chrono::seconds(std::max(limits.iConnWriteTimeOut, 1));
  result.keepAliveIdle = std::chrono::seconds(std::max(limits.iConnKeepAlive, 1));
  result.portMaxConnections = static_cast<std::size_t>(std::max(limits.iConnPortMax, 1));
  result.addressMaxConnections = static_cast<std::size_t>(std::max(limits.iConnAddressMax, 1));
  result.descriptorReserve = static_cast<std::size_t>(std::max(limits.iFdReserve, 0));
  result.registerTimeOut = std::chrono::seconds(std::max(limits.iConnRegisterTimeOut, 1));
  return result;
}

TCommService::TCommService(std::uint16_t port, TClock& clock, TPoster mainPoster, int ioThreads, TConnLimits limits)
    : FPort(port),
      FLimits(limits),
      FCrossTcpServer(std::make_unique<TEngine>(*this, clock, std::move(mainPoster), ioThreads)) {}

TCommService::~TCommService() {
  try {
    FCrossTcpServer.reset();
  } catch (...) {
    // tearing down goes on regardless
  }
}

void TCommService::RegSocketProc(TReceiveProc onReceiveData, TConnectProc onConnect, TDisconnectProc onDisconnect) {
  FCrossTcpServer->SetHandlers(std::move(onReceiveData), std::move(onConnect), std::move(onDisconnect));
}

void TCommService::Start() {
  if (*FActive) return;
  try {
    FCrossTcpServer->Listen(FPort);
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.Start Err - {}", e.what()));
  }
}

void TCommService::Stop() {
  if (!*FActive) return;
  try {
    FCrossTcpServer->CloseAll();
    *FActive = false;
    LogSys(fmt::format("TCP端口[{}]关闭成功", FPort));
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.Stop Err - {}", e.what()));
  }
}

bool TCommService::RelayMessage(TLinkHandle handle, std::span<const std::uint8_t> data) {
  if (handle == 0 || data.empty()) return false;
  try {
    return FCrossTcpServer->Relay(handle, data);
  } catch (const std::exception& e) {
    LogSys(fmt::format("RelayMessage Err1 - {}", e.what()));
    return false;
  }
}

bool TCommService::KickOff(TLinkHandle handle) {
  if (handle == 0) return false;
  try {
    return FCrossTcpServer->Kick(handle);
  } catch (const std::exception& e) {
    LogSys(fmt::format("KickOff Err1 - {}", e.what()));
    return false;
  }
}

std::uint16_t TCommService::BoundPort() const { return FCrossTcpServer->BoundPort(); }

std::size_t TCommService::ConnectionCount() const { return FCrossTcpServer->Count(); }

void TCommService::CheckRegistrations() {
  try {
    FCrossTcpServer->SweepRegistrations();
  } catch (const std::exception& e) {
    LogSys(fmt::format("TCommService.CheckRegistrations Err - {}", e.what()));
  }
}

}  // namespace vantrel
