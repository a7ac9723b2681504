// TElectricityMeter: the meter protocol's frames. Device frames (68H addr 68H C L data CRC 16H),
// gateway envelopes (FF FF id N EEH way 11H frame FFH CRC FEH), their checks, and one builder per
// command. Every builder returns the bytes to put on the link (an envelope unless the gateway ID is
// "4G_ELEC_DEVICE"), or an empty array when it refuses: an address that is not 12 characters, a JSON
// text that does not parse, or a value that does not fit its field. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service/core/DateTime.h"
#include "service/core/Types.h"
#include "service/protocol/JsonRead.h"

namespace vantrel {

inline constexpr std::string_view k4GDevice = "4G_ELEC_DEVICE";
inline constexpr std::string_view kBroadcastAddr = "999999999999";

// Control codes (byte 8 of a device frame).
enum TControlCode : std::uint8_t {
  ccRead = 0x11,
  ccWrite = 0x14,
  ccControl = 0x1C,
  ccClockBroadcast = 0x18,
  ccClockAuto = 0x19,
  ccError = 0xCC,
};

inline constexpr std::size_t kMinDeviceFrame = 14;
inline constexpr std::size_t kMaxEnvelopedFrame = 242;

class TElectricityMeter {
 public:
  TElectricityMeter() = delete;

  // Wraps `AIn` for the gateway: a copy for "4G_ELEC_DEVICE", else the envelope. False (AOut
  // untouched) for a frame too long for an envelope.
  static bool GenGatewayData(std::string_view AGatewayID, std::uint8_t AWay, std::span<const std::uint8_t> AIn,
                             TBytes& AOut);

  // The meter address text as its six wire bytes (least significant pair first).
  static void EncodeAddress(std::string_view AMeterAddr, std::span<std::uint8_t, 6> out);

  // --- fixed-layout commands ---
  static TBytes Read_Clock(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr);
  static TBytes Read_ElectricityPrice(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr);
  static TBytes Read_DataCollection(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                    std::string_view ARoad, std::uint8_t ADataCollectionID);
  static TBytes Write_RemoteControl(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                    std::uint8_t ARoad, std::uint8_t AState);
  static TBytes Write_RelieveRemoteControl(std::string_view AGatewayID, std::uint8_t AWay,
                                           std::string_view AMeterAddr, std::uint8_t ARoad);
  static TBytes Write_RoadAbility(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                  std::uint8_t ARoad, std::uint16_t AAbility);
  static TBytes Write_PaymentMode(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                  std::uint8_t AMode);
  static TBytes Write_RateMode(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                               std::uint8_t AMode);
  static TBytes Write_ManualControl(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                    std::uint8_t ARoad);
  static TBytes Write_ZeroElecQuantity(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                       std::uint8_t ARoad, std::uint8_t AType);
  static TBytes Write_SetElecQuantity(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                      std::uint8_t ARoad, float AValue);
  static TBytes Write_BuyElectricity(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                     std::string_view ABillNo, float AValue, std::uint8_t AType);
  static TBytes Write_Clock(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                            std::string_view AClock);
  static TBytes Write_ClockBroadcast(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AClock);
  static TBytes Write_ClockAuto(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AClock);
  static TBytes Read_AllAutomaticPowerOnOffTime(std::string_view AGatewayID, std::uint8_t AWay,
                                                std::string_view AMeterAddr, std::uint8_t ARoad);
  static TBytes Read_HolidaysPowerOnTime(std::string_view AGatewayID, std::uint8_t AWay,
                                         std::string_view AMeterAddr, std::uint8_t ARoad);
  static TBytes Read_MalignantLoadPowerLimit(std::string_view AGatewayID, std::uint8_t AWay,
                                             std::string_view AMeterAddr, std::uint8_t ARoad);
  static TBytes Read_DividedTimePowerLimit(std::string_view AGatewayID, std::uint8_t AWay,
                                           std::string_view AMeterAddr, std::uint8_t ARoad);
  static TBytes Read_AbnormalPullParames(std::string_view AGatewayID, std::uint8_t AWay,
                                         std::string_view AMeterAddr, std::uint8_t ARoad);
  static TBytes Read_ProtectionSwitchParams(std::string_view AGatewayID, std::uint8_t AWay,
                                            std::string_view AMeterAddr);

  // --- parameter-block commands (the command's parsed parameters) ---
  static TBytes Wirte_ElectricityPrice(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                       const TJson& AValue);
  // AList: the array "list" of the command's parameters.
  static TBytes Write_AllAutomaticPowerOnOffTime(std::string_view AGatewayID, std::uint8_t AWay,
                                                 std::string_view AMeterAddr, std::uint8_t ARoad,
                                                 const TJson& AList);
  static TBytes Write_HolidaysPowerOnTime(std::string_view AGatewayID, std::uint8_t AWay, std::string_view AMeterAddr,
                                          std::uint8_t ARoad, bool AEnable, TDateTime AStart, TDateTime AEnd);
  static TBytes Write_MalignantLoadPowerLimit(std::string_view AGatewayID, std::uint8_t AWay,
                                              std::string_view AMeterAddr, std::uint8_t ARoad,
                                              const TJson& AParams);
  static TBytes Write_DividedTimePowerLimit(std::string_view AGatewayID, std::uint8_t AWay,
                                            std::string_view AMeterAddr, std::uint8_t ARoad,
                                            const TJson& AParams);
  static TBytes Write_AbnormalPullParames(std::string_view AGatewayID, std::uint8_t AWay,
                                          std::string_view AMeterAddr, std::uint8_t ARoad, const TJson& AParams);
  static TBytes Write_ProtectionSwitchParams(std::string_view AGatewayID, std::uint8_t AWay,
                                            std::string_view AMeterAddr, const TJson& AParams);
};

// True when `frame` is a valid device frame; otherwise `reason` names the first rule that failed
// ("长度低于14", "指令头错误", "指令尾[16H]错误", "帧起始符[68H]错误", "长度错误", "CRC16校验错误").
bool CheckDeviceData(std::span<const std::uint8_t> frame, std::string& reason);

// True when `envelope` is a valid envelope from a gateway (length, head, marker, N+5, CRC).
bool CheckGatewayData(std::span<const std::uint8_t> envelope);

}  // namespace vantrel
