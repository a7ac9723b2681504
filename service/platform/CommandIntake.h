// The intake of platform commands arriving over the WebSocket: each message is checked, and the
// command is queued on the link that reaches its meter (the meter's own entry, or its gateway's);
// every rejection is answered 401 through the send queue. Runs on the WebSocket client's thread;
// touches only the registries, one entry's queue and the send queue (each with its own lock).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

class TGateways;
class TDevices;
class TWSSendQueue;

class TCommandIntake {
 public:
  // Larger messages are refused unread.
  static constexpr std::size_t kMaxMessage = 1024 * 1024;
  // The default bound on a command's data, as its compacted text ([LIMIT] iCmdDataMaxKB): a
  // command of a real site has well under 1 KB.
  static constexpr std::size_t kDefaultMaxDataBytes = 16 * 1024;

  // A command whose compacted data text has more than `maxDataBytes` bytes is refused (401).
  TCommandIntake(TGateways& gateways, TDevices& devices, TWSSendQueue& sendQueue, std::string preposeCode,
                 std::size_t maxDataBytes = kDefaultMaxDataBytes)
      : fGateways(gateways),
        fDevices(devices),
        fSendQueue(sendQueue),
        fPlat_SN(std::move(preposeCode)),
        fMaxDataBytes(maxDataBytes) {}

  // One text message from the platform.
  void WSMessage(const std::string& text);

 private:
  // WSMessage's work, under its guard.
  void Take(const std::string& text);
  void Reject(const std::string& action, const std::string& reason, bool logged = false);

  TGateways& fGateways;
  TDevices& fDevices;
  TWSSendQueue& fSendQueue;
  const std::string fPlat_SN;
  const std::size_t fMaxDataBytes;
};

}  // namespace vantrel
