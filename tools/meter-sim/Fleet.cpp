// The simulated field, built from the command line (see Fleet.h).
#include "tools/meter-sim/Fleet.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <stdexcept>

namespace metersim {

namespace {

// Serves formats with one number or two; an argument the format does not use is ignored. The
// serials built below have at most 12 characters, well within the buffer.
std::string Format(const char* format, unsigned a, unsigned b = 0) {
  char text[32];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

bool IsHexText(const std::string& s) {
  // The cast matters because isxdigit is undefined for a negative char. An empty text passes, so
  // callers check the length themselves.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Adds a meter to a gateway that must already be in the fleet, since it is reached by index.
void AddGatewayMeter(TFleet& fleet, std::size_t gateway, const std::string& sn, int way) {
  if (sn.size() != 12) throw std::invalid_argument("a meter serial has 12 characters: " + sn);
  if (way < 0 || way > 255) throw std::invalid_argument("a way is 0 to 255: " + sn);
  TMeter m;
  m.sn = sn;
  m.way = static_cast<std::uint8_t>(way);
  m.gateway = gateway;
  // The key is the address as it reads back from the wire bytes, not the serial as typed, so
  // 00000000030a and 00000000030A count as the same meter on a gateway.
  const std::string address = peer::AddressText(peer::AddressBytes(sn));
  // The size before the push_back below is the index the new meter will get; the two steps must
  // stay in this order.
  if (!fleet.gateways[gateway].meters.emplace(address, fleet.meters.size()).second) {
    throw std::invalid_argument("the meter " + sn + " is twice on gateway " + fleet.gateways[gateway].serial);
  }
  fleet.meters.push_back(std::move(m));
}

void Add4gMeter(TFleet& fleet, const std::string& sn) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (sn.size() != 12 || sn.rfind("98", 0) != 0 || !IsHexText(sn)) {
    throw std::invalid_argument("a 4G meter's serial has 12 hexadecimal digits and begins 98: " + sn);
  }
  TMeter m;
  m.sn = sn;
  m.is4g = true;
  // Recorded before the meter is appended, so the size is its index.
  fleet.meters4g.push_back(fleet.meters.size());
  fleet.meters.push_back(std::move(m));
}

// Gives each listed meter the fault. A meter holds one fault, so when it is named under several
// options the last call wins; option serves only the error texts.
void MarkFaults(TFleet& fleet, const std::vector<std::string>& sns, TFault fault, const char* option) {
  for (const std::string& sn : sns) {
    bool found = false;
    for (TMeter& m : fleet.meters) {
      if (m.sn != sn) continue;
      if (fault == TFault::DownlinkFail && m.is4g) {
        throw std::invalid_argument(std::string(option) + ": " + sn + " has its own link, no gateway to fail");
      }
      m.fault = fault;
      found = true;
    }
    if (!found) throw std::invalid_argument(std::string(option) + ": no simulated meter " + sn);
  }
}

// The reference points into the fleet's vector and would dangle if a meter were added afterwards,
// so this is for use once the field is complete.
TMeter& FindMeter(TFleet& fleet, const std::string& sn, const char* option) {
  for (TMeter& m : fleet.meters) {
    if (m.sn == sn) return m;
  }
  throw std::invalid_argument(std::string(option) + ": no simulated meter " + sn);
}

// SN:NUMBER, the number within [low, high].
std::pair<std::string, double> SerialAndNumber(const std::string& spec, double low, double high, const char* option) {
  const auto colon = spec.find(':');
  std::size_t used = 0;
  double number = 0;
  try {
    if (colon != std::string::npos) number = std::stod(spec.substr(colon + 1), &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The number must fill everything after the first colon: for 000000000302:250 the colon is at 12
  // and 3 characters are used, and 12 + 1 + 3 equals the length of 16, whereas 250x leaves one
  // over. The range is tested in the negated form so that NaN, which stod accepts, is refused too.
  if (colon == std::string::npos || used == 0 || colon + 1 + used != spec.size() || !(number >= low && number <= high)) {
    throw std::invalid_argument(std::string(option) + " takes SN:NUMBER, the number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ": " + spec);
  }
  return {spec.substr(0, colon), number};
}

void MarkTiming(TFleet& fleet, const TFleetPlan& plan) {
  for (const std::string& sn : plan.late) {
    TMeter& m = FindMeter(fleet, sn, "--late");
    if (m.is4g) throw std::invalid_argument("--late: " + sn + " has its own link; a late meter sits behind a gateway");
    m.late = true;
  }
  for (const std::string& spec : plan.slowMeters) {
    const auto [sn, ms] = SerialAndNumber(spec, 0, 600000, "--slow-meter");
    // The range check above keeps the conversion within unsigned; a fraction of a millisecond is
    // cut off.
    FindMeter(fleet, sn, "--slow-meter").delayMs = static_cast<unsigned>(ms);
  }
  for (const std::string& spec : plan.dropEvery) {
    // The lower bound of 0.1 keeps out zero, the value the field has when the option is not given.
    const auto [sn, seconds] = SerialAndNumber(spec, 0.1, 86400, "--drop-every");
    TMeter& m = FindMeter(fleet, sn, "--drop-every");
    if (!m.is4g) throw std::invalid_argument("--drop-every: " + sn + " is behind a gateway; only a 4G meter's link drops");
    m.dropEverySeconds = seconds;
  }
  if (plan.balanceFromSerial) {
    for (TMeter& m : fleet.meters) {
      // Cannot underflow, as both ways of adding a meter insist on 12 characters.
      const std::string last = m.sn.substr(m.sn.size() - 4);
      const bool digits = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
      // In hundredths: a serial ending in 0017 gives 100000 + 1700 = 101700, or 1017.00. If the
      // last four hold a letter, the balance is the plain 1000.00.
      m.state.balanceHundredths = 100000 + (digits ? std::stoll(last) * 100 : 0);
    }
  }
}

}  // namespace

// The remainder keeps the width at eight digits: base 99999999 with index 1 wraps to GW00000000.
std::string GatewaySerial(unsigned base, unsigned index) { return Format("GW%08u", (base + index) % 100000000u); }
std::string GatewayId(unsigned base, unsigned index) { return Format("%06u", (base + index) % 1000000u); }
std::string GatewayMeterSn(unsigned base, unsigned gateway, unsigned meter) {
  // Base 1, gateway 0, meter 0 gives 000001000001, two six-digit halves that make the required 12
  // characters.
  return Format("%06u%06u", (base + gateway) % 1000000u, (meter + 1) % 1000000u);
}
std::string Meter4gSn(unsigned base, unsigned index) { return Format("98%010u", base + index); }

// Builds in a fixed order: gateways with their meters, then 4G meters, then the uniqueness checks,
// and the faults and timing last because they look meters up by serial. Any failure throws and the
// partial field is discarded.
TFleet BuildFleet(const TFleetPlan& plan) {
  TFleet fleet;
  if (plan.gateways) {
    const bool single = plan.gatewayCount < 0;
    const unsigned count = single ? 1u : static_cast<unsigned>(plan.gatewayCount);
    for (unsigned g = 0; g < count; ++g) {
      TGateway gw;
      // The condition covers the whole "or", so the first gateway can mix given and generated
      // values: with base 1 and only a serial given, it keeps the ID 000001 and the next gateway
      // is GW00000002.
      gw.serial = single || (g == 0 && plan.gatewaySerialGiven) ? plan.gatewaySerial : GatewaySerial(plan.serialBase, g);
      gw.id = single || (g == 0 && plan.gatewayIdGiven) ? plan.gatewayId : GatewayId(plan.serialBase, g);
      if (gw.serial.empty() || gw.serial.find(';') != std::string::npos || gw.id.empty() ||
          gw.id.find(';') != std::string::npos) {
        throw std::invalid_argument("a gateway serial or ID is empty or holds ';': " + gw.serial + " " + gw.id);
      }
      gw.idBytes = peer::GatewayIdBytes(gw.id);
      // Must precede the meters below, which are entered into the gateway's map inside the fleet.
      fleet.gateways.push_back(std::move(gw));
      if (g == 0) {
        for (const std::string& spec : plan.gatewayMeters) {
          const auto colon = spec.find(':');
          // A serial without a colon sits on way 0, and substr then returns the whole text.
          const int way = colon == std::string::npos ? 0 : std::stoi(spec.substr(colon + 1));
          AddGatewayMeter(fleet, 0, spec.substr(0, colon), way);
        }
      }
      for (int j = 0; j < plan.metersPerGateway; ++j) {
        // Ways repeat 0 to 3, so from the fifth generated meter on, several share a way.
        AddGatewayMeter(fleet, g, GatewayMeterSn(plan.serialBase, g, static_cast<unsigned>(j)), j % 4);
      }
    }
  }
  for (const std::string& sn : plan.meters4g) Add4gMeter(fleet, sn);
  for (int k = 0; k < plan.meters4gCount; ++k) Add4gMeter(fleet, Meter4gSn(plan.serialBase, static_cast<unsigned>(k)));

  std::set<std::string> serials, ids, sns;
  for (const TGateway& gw : fleet.gateways) {
    if (!serials.insert(gw.serial).second) throw std::invalid_argument("two gateways have the serial " + gw.serial);
    // Compares the three wire bytes, not the full ID: 110A1B2C and 0A1B2C both become 2C1B0A and
    // are refused, because envelopes could not tell them apart.
    const std::string six = peer::HexText(gw.idBytes);
    if (!ids.insert(six).second) throw std::invalid_argument("two gateways have the same ID digits: " + gw.id);
  }
  for (const TMeter& m : fleet.meters) {
    // Wider than the check in AddGatewayMeter, which sees one gateway: the options name a meter by
    // serial alone, so it must be unique in the whole field.
    if (!sns.insert(m.sn).second) throw std::invalid_argument("two simulated meters have the serial " + m.sn);
  }
  MarkFaults(fleet, plan.silent, TFault::Silent, "--silent");
  MarkFaults(fleet, plan.errorReply, TFault::ErrorReply, "--error-reply");
  MarkFaults(fleet, plan.downlinkFail, TFault::DownlinkFail, "--downlink-fail");
  MarkTiming(fleet, plan);
  return fleet;
}

std::string DeviceRecords(const TFleet& fleet) {
  // The fields the device-list synchronisation reads; the way travels as the channel text A1B1..A4B4.
  std::string out = "[";
  for (const TMeter& m : fleet.meters) {
    // A 4G meter's gateway index stays at its default and must not be followed; there may be no
    // gateways at all.
    const std::string gateway = m.is4g ? "4G_ELEC_DEVICE" : fleet.gateways[m.gateway].id;
    // Ways count from 0 and channels from 1, so way 3 becomes A4B4; adding 1u widens the byte
    // first, so way 255 gives 256 instead of wrapping.
    const std::string channel = std::to_string(m.is4g ? 1u : m.way + 1u);
    // A length of 1 means only the bracket is there, so the first record takes no comma; an empty
    // fleet still yields a valid empty array.
    out += (out.size() == 1 ? "\n" : ",\n");
    out += R"({"concentratorCode":")" + gateway + R"(","electricDeviceNum":")" + m.sn + R"(","channelNum":"A)" +
           channel + "B" + channel + R"(","updateTime":"2024-01-01 00:00:00","networkType":)" +
           (m.is4g ? "1" : "2") + "}";
  }
  return out + "\n]\n";
}

}  // namespace metersim
