// Platform messages into the intake: random text, and JSON made of the fields it reads (the first
// byte picks the mix). Checks: no crash; a message that is not rejected lands in exactly one queue
// (the meter's own or its gateway's), and a rejected one in none; a text nested past the limit is
// neither queued nor answered (the seeds nest an action and a data member deep).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "service/links/Registries.h"
#include "service/platform/CommandIntake.h"
#include "service/outbound/SendQueue.h"
#include "service/protocol/JsonDepth.h"
#include "service/storage/ConnectionPool.h"

namespace {

struct TWorld {
  TWorld() {
    // Meters come from a small SQLite database made once in a temporary folder.
    char pattern[] = "/tmp/vantrel-intake-fuzz-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    std::system(("mkdir -p " + home + "/config && printf '[LOCAL]\\nsType=SQLite\\nsDataName=f.db\\n' > " + home +
                 "/config/Database.ini")
                    .c_str());
    pool = std::make_unique<vantrel::TSQLConnPool>(vantrel::TDataBaseChannel::iDBChlServer, vantrel::SystemClock(),
                                                   vantrel::TPoolOptions{home, nullptr});
    devices = std::make_unique<vantrel::TDevices>(pool.get(), vantrel::SystemClock());
    devices->UpdateOrInsert("123456789012", 2, "0A1B2C", 1);
    devices->UpdateOrInsert("981234567890", 1, vantrel::k4GGatewayID, 0);
    devices->UpdateOrInsert("555555555555", 2, "DOWN", 1);
    devices->LoadFromDB();
    gateways.Add("BR-1", "0A1B2C", vantrel::TCSVersion::TCSV_BR, 3, 1);
    gateways.Add("BR-2", "DOWN", vantrel::TCSVersion::TCSV_BR, 0, 1);
    devices->LocateBySN("981234567890")->SetLinkHandle(4);
    queue.SetPreposeCode("P1");
  }
  std::size_t Queued() const {
    return gateways.LocateByGatewayID("0A1B2C")->CmdCount() + devices->LocateBySN("981234567890")->CmdCount();
  }
  std::unique_ptr<vantrel::TSQLConnPool> pool;
  std::unique_ptr<vantrel::TDevices> devices;
  vantrel::TGateways gateways{vantrel::SystemClock()};
  vantrel::TWSSendQueue queue{vantrel::SystemClock()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TWorld world;
  if (size == 0) return 0;
  vantrel::TCommandIntake intake(world.gateways, *world.devices, world.queue, "P1");
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string message = text;
  if (data[0] & 1) {
    // Build a message from pieces of the input so that the checks are passed often.
    static const char* kSns[] = {"123456789012", "981234567890", "555555555555", "000000000000", ""};
    static const char* kCommands[] = {"0311", "211c", "6618", "8A14", ""};
    nlohmann::ordered_json m;
    m["action"] = text.substr(0, text.size() / 2);
    if (!(data[0] & 2)) m["preposeCode"] = (data[0] & 4) ? "p1" : "P1";
    if (!(data[0] & 8)) {
      m["data"] = {{"electricDeviceNum", kSns[(data[0] >> 4) % 5]}, {"command", kCommands[(data[0] >> 5) % 5]},
                   {"extra", text.substr(text.size() / 2)}};
    }
    message = m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const std::size_t before = world.Queued();
  const std::size_t answersBefore = world.queue.Count();
  intake.WSMessage(message);
  const std::size_t queued = world.Queued() - before;
  const std::size_t answered = world.queue.Count() - answersBefore;
  if (queued > 1) std::abort();                // never in two queues
  if (queued == 1 && answered != 0) std::abort();  // accepted: no answer now
  if (!vantrel::JsonDepthWithin(message) && queued + answered != 0) std::abort();  // too deep, yet read
  // Keep the queues short so the check stays cheap.
  vantrel::TCommandPtr command;
  vantrel::TResultCode code{};
  for (auto* q : {static_cast<vantrel::TCmdQueue*>(world.gateways.LocateByGatewayID("0A1B2C").get()),
                  static_cast<vantrel::TCmdQueue*>(world.devices->LocateBySN("981234567890").get())}) {
    while (q->CmdCount() > 0) {
      q->CmdGet(command, code);
      if (command) q->CmdFinish(*command, false, 200);
      if (code == vantrel::TResultCode::RC_invalid) break;
    }
  }
  while (world.queue.TakeHead()) {
  }
  return 0;
}
