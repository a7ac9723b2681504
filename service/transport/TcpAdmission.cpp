#include "service/transport/TcpAdmission.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "service/core/ServiceMetrics.h"
#include "service/core/os/SystemInfo.h"

namespace vantrel::tcp_detail {

namespace {

// Connections open in every service of the process: each holds a descriptor.
std::atomic<std::size_t> gOpenConnections{0};

// Descriptors the services' I/O contexts hold for as long as they exist: three each.
constexpr std::size_t kDescriptorsPerContext = 3;
std::atomic<std::size_t> gContextDescriptors{0};

// The process's open-file limit now (it is raised at start; a test may lower it).
std::size_t DescriptorLimit() { return os::OpenFileLimit(); }

}  // namespace

TRefusal TAdmission::Decide(std::size_t open, const std::string& address, std::uint16_t peerPort, std::size_t fd,
                            std::uint16_t port, std::string& line) {
  const TRefusal refusal = RefusalFor(open, address, fd);
  CountAdmission(refusal);
  if (refusal != TRefusal::None) {
    if (FirstOfStreak(refusal, address)) line = RefusalLine(refusal, port, peerPort, address);
    return refusal;
  }
  fPortRefusing = false;
  fDescriptorsRefusing = false;
  TAddressCount& count = fByAddress[address];
  ++count.open;
  count.refusing = false;
  gOpenConnections.fetch_add(1);
  return refusal;
}

void TAdmission::Released(const std::string& address) {
  if (const auto it = fByAddress.find(address); it != fByAddress.end() && --it->second.open == 0) {
    fByAddress.erase(it);
  }
  gOpenConnections.fetch_sub(1);
}

// Which cap, if any, refuses a connection from `address` that took descriptor `fd`.
TRefusal TAdmission::RefusalFor(std::size_t open, const std::string& address, std::size_t fd) const {
  if (open >= fLimits.portMaxConnections) return TRefusal::Port;
  if (const auto it = fByAddress.find(address);
      it != fByAddress.end() && it->second.open >= fLimits.addressMaxConnections) {
    return TRefusal::Address;
  }
  // Descriptors are handed out lowest first, so one this high means every one below is taken.
  const std::size_t limit = DescriptorLimit();
  const std::size_t held = gOpenConnections.load() + gContextDescriptors.load();
  if (limit <= fLimits.descriptorReserve || held + fLimits.descriptorReserve >= limit ||
      fd + fLimits.descriptorReserve >= limit) {
    return TRefusal::Descriptors;
  }
  return TRefusal::None;
}

// One relaxed addition on the port's counter of admitted or refused connections.
void TAdmission::CountAdmission(TRefusal refusal) const noexcept {
  metrics::TPortMetrics* m = fLimits.metrics;
  if (m == nullptr) return;
  switch (refusal) {
    case TRefusal::None:
      m->accepted.Add();
      break;
    case TRefusal::Port:
      m->refusedPortCap.Add();
      break;
    case TRefusal::Address:
      m->refusedAddressCap.Add();
      break;
    case TRefusal::Descriptors:
      m->refusedDescriptors.Add();
      break;
  }
}

// The first refusal of a streak (a cap reached again after a connection was admitted under it)
// is worth a line; the rest of the streak is not.
bool TAdmission::FirstOfStreak(TRefusal refusal, const std::string& address) {
  switch (refusal) {
    case TRefusal::Port:
      return !std::exchange(fPortRefusing, true);
    case TRefusal::Address:
      return !std::exchange(fByAddress[address].refusing, true);
    case TRefusal::Descriptors:
      return !std::exchange(fDescriptorsRefusing, true);
    case TRefusal::None:
      break;
  }
  return false;
}

std::string TAdmission::RefusalLine(TRefusal refusal, std::uint16_t port, std::uint16_t peerPort,
                                    const std::string& address) const {
  const std::string who = fmt::format("客户端[{}:{}]", address, peerPort);
  switch (refusal) {
    case TRefusal::Port:
      return fmt::format("TCP端口[{}]连接数已达上限[{}]-拒绝新连接 {}", port, fLimits.portMaxConnections, who);
    case TRefusal::Address:
      return fmt::format("TCP端口[{}]来自[{}]的连接数已达上限[{}]-拒绝新连接 {}", port, address,
                         fLimits.addressMaxConnections, who);
    case TRefusal::Descriptors:
      return fmt::format("TCP端口[{}]文件描述符将尽(上限{} 保留{} 连接{})-拒绝新连接 {}", port, DescriptorLimit(),
                         fLimits.descriptorReserve, gOpenConnections.load(), who);
    case TRefusal::None:
      break;
  }
  return {};
}

TContextDescriptors::TContextDescriptors() { gContextDescriptors.fetch_add(kDescriptorsPerContext); }

TContextDescriptors::~TContextDescriptors() { gContextDescriptors.fetch_sub(kDescriptorsPerContext); }

}  // namespace vantrel::tcp_detail
