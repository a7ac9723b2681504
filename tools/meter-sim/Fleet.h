// The simulated field of meter-sim: its gateways (serial number, ID, the meters on their ways) and
// its meters (serial number, way, state, the fault they play), built from the command line, with
// the serial numbers generated deterministically; and the platform's device-list records of them.
// Built once on the main thread before the links start; afterwards used by the simulator's one
// loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/meter-sim/MeterProtocol.h"

namespace metersim {

// What a meter does with the commands addressed to it.
enum class TFault { None, Silent, ErrorReply, DownlinkFail };

struct TMeter {
  std::string sn;            // 12 characters
  std::uint8_t way = 0;      // behind a gateway: the channel the service must address
  std::size_t gateway = 0;   // behind a gateway: index into TFleet::gateways
  bool is4g = false;         // a meter with its own 4G link
  TFault fault = TFault::None;
  // Behind a gateway: its replies are held until the gateway is next asked about another meter, then
  // sent just ahead of that meter's reply (a reply that comes after its command was given up).
  bool late = false;
  unsigned delayMs = 0;        // a slow meter: each reply this long after its request
  double dropEverySeconds = 0; // a 4G meter whose link drops this often (and connects again)
  peer::TMeterState state;
};

struct TGateway {
  std::string serial;  // registered as "BR-" + serial
  std::string id;      // the ID field of the registration; its last six digits name it in envelopes
  std::array<std::uint8_t, 3> idBytes{};
  std::map<std::string, std::size_t> meters;  // meter index by address text
  peer::TMeterState broadcastState;           // answers a clock broadcast for the whole gateway
};

// How the field is made up (the options of the command line).
struct TFleetPlan {
  bool gateways = false;          // gateway links at all (a gateway port was given)
  int gatewayCount = -1;          // -1: the single gateway of --gateway-serial/--gateway-id
  std::string gatewaySerial = "SOAK0001";
  std::string gatewayId = "0A1B2C";
  bool gatewaySerialGiven = false, gatewayIdGiven = false;
  std::vector<std::string> gatewayMeters;  // SN:WAY, on the first gateway
  int metersPerGateway = 0;
  std::vector<std::string> meters4g;       // given serial numbers
  int meters4gCount = 0;                   // generated ones
  unsigned serialBase = 1;
  std::vector<std::string> silent, errorReply, downlinkFail;
  std::vector<std::string> late;        // SN, behind a gateway
  std::vector<std::string> slowMeters;  // SN:MS
  std::vector<std::string> dropEvery;   // SN:SECONDS, a 4G meter
  // Every meter starts with a balance of 1000.00 plus the last four digits of its serial in units
  // (000000000302: 1302.00), so that a reply shows which meter sent it.
  bool balanceFromSerial = false;
};

struct TFleet {
  std::vector<TGateway> gateways;
  std::vector<TMeter> meters;
  std::vector<std::size_t> meters4g;  // meter indices with their own link
};

// The field of `plan`; throws std::invalid_argument with a readable text for a bad serial number,
// a duplicate, or a fault named for a meter that is not simulated.
TFleet BuildFleet(const TFleetPlan& plan);

// The meters as the platform's device-list records (the text of a JSON array, one record a line).
std::string DeviceRecords(const TFleet& fleet);

// The deterministic serial numbers (documented in --help).
std::string GatewaySerial(unsigned base, unsigned index);
std::string GatewayId(unsigned base, unsigned index);
std::string GatewayMeterSn(unsigned base, unsigned gateway, unsigned meter);
std::string Meter4gSn(unsigned base, unsigned index);

}  // namespace metersim
