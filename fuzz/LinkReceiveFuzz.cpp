// The receive path of both ports' handlers on arbitrary byte streams, cut into arbitrary chunks,
// with a registered gateway and a reported 4G meter, each with a command in flight, so registration
// texts, envelopes, down-link failures, frame checks, the check of the link a reply came on,
// decoding and answers are all reached. Checks: no crash, no leak, nothing read out of bounds
// (ASan+UBSan); every queued reply is JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "service/links/DevicePortEvents.h"
#include "service/links/GatewayPortEvents.h"
#include "service/links/Registries.h"
#include "service/outbound/SendQueue.h"
#include "service/transport/RingBuffers.h"

namespace {

struct TWorld {
  vantrel::TGateways gateways{vantrel::SystemClock()};
  vantrel::TDevices devices{nullptr, vantrel::SystemClock()};
  vantrel::TWSSendQueue queue{vantrel::SystemClock()};
  vantrel::TMemoryRings gatewayRings{vantrel::SystemClock()}, deviceRings{vantrel::SystemClock()};
  vantrel::TSocketEvent_Gateway gateway{{gateways, devices, queue, gatewayRings, vantrel::SystemClock()}};
  vantrel::TSocketEvent_Device device{{gateways, devices, queue, deviceRings, vantrel::SystemClock()}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  TWorld w;
  w.queue.SetPreposeCode("1001");
  // A meter behind the gateway, one with its own link (reported on connection 9) and one whose row
  // could not be read.
  w.devices.LoadEntries(
      {{.SN = "123456789012", .LinkType = vantrel::TLinkType::Gateway, .GatewayID = "0A1B2C", .WayID = 2},
       {.SN = "981234567890", .LinkType = vantrel::TLinkType::Own4G, .GatewayID = "4G_ELEC_DEVICE"},
       {.SN = "123456789013"}});
  const auto meter = w.devices.LocateBySN("981234567890");
  meter->SetLinkHandle(9);
  w.devices.NoteBinding(9, meter);
  w.gateways.Add("BR-0001", "0A1B2C", vantrel::TCSVersion::TCSV_BR, 7, 1);
  const auto gateway = w.gateways.locateByHandle(7);
  vantrel::TCommandPtr command;
  vantrel::TResultCode code{};
  gateway->CmdAdd(vantrel::MakeCommand("17900000000000000001",
                                       R"({"electricDeviceNum":"123456789012","command":"0811","road":"0101"})"),
                  false);
  gateway->CmdGet(command, code);
  meter->CmdAdd(vantrel::MakeCommand("17900000000000000002", R"({"electricDeviceNum":"981234567890","command":"0311"})"),
                false);
  meter->CmdGet(command, code);

  const bool gatewayPort = data[0] & 1;
  const std::size_t chunk = 1 + data[1] % 64;
  for (std::size_t at = 2; at < size; at += chunk) {
    const auto n = static_cast<std::int32_t>(std::min(chunk, size - at));
    if (gatewayPort) {
      w.gateway.Receive(7, data + at, n);
    } else {
      w.device.Receive(9, data + at, n);
    }
  }
  while (auto text = w.queue.TakeHead()) {
    if (!nlohmann::json::accept(*text)) std::abort();
  }
  return 0;
}
