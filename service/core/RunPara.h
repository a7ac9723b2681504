// TRunPara: the run parameters read from Config.INI, with the defaults, bounds and truncations
// the file format has always had. Plain value; stateless functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "service/core/IniFile.h"

namespace vantrel {

inline constexpr const char* kDefaultWSUrl = "wss://localhost:9443/ws";
inline constexpr const char* kDefaultPlatUrl = "https://localhost:9443";
// [WS] iHoldMaxCount / iHoldMaxSeconds: how many replies, and for how long, wait for the platform
// while the WebSocket is down. A value outside its range reads as its default.
inline constexpr std::int32_t kDefaultWSHoldMaxCount = 10000;
inline constexpr std::int32_t kMinWSHoldMaxCount = 100;
inline constexpr std::int32_t kMaxWSHoldMaxCount = 1000000;
inline constexpr std::int32_t kDefaultWSHoldMaxSeconds = 86400;
inline constexpr std::int32_t kMinWSHoldMaxSeconds = 60;
inline constexpr std::int32_t kMaxWSHoldMaxSeconds = 604800;

struct TRunPara {
  std::string sDBServer;
  std::string sDBLoginName;
  std::string sDBLoginPW;
  std::string sDBDataName;
  std::string sDBackupPath;
  std::int32_t iDBTimeOut = 0;
  std::int32_t iSockPort_Gateway = 0;
  std::int32_t iSockPort_Device = 0;
  std::string sWS_Url;
  std::int32_t iWS_HoldMaxCount = 0;    // 0 (no Config.INI): the send queue keeps its defaults
  std::int32_t iWS_HoldMaxSeconds = 0;
  std::string sPlat_URL;
  std::string sPlat_SN;
  std::string sPlat_Ver;
  std::int32_t iPlat_SubmitCount = 0;
  std::uint16_t iPlat_intermeterreadval = 0;
  std::uint16_t iPlat_Updateeletime = 0;
  std::uint16_t iPlat_Jumpcleartime = 0;
  std::uint8_t iReTrySendCount = 0;
  std::int32_t iTimeout = 0;
  std::int32_t iLogLevel = 0;
  std::uint8_t iCacheReLoadTime = 0;
  // [TLS]: a PEM file trusted beside the system's certificate authorities, and whether the
  // platform's certificate and host name are verified (on unless Verify=0).
  std::string sTLS_CAFile;
  bool bTLS_Verify = true;

  bool operator==(const TRunPara&) const = default;
};

// Reads every key in the file's order (DB, PORT, WS, PLAT, OTHER, TLS), applying defaults and bounds.
// An exception of the reader leaves the fields read so far and propagates.
void ReadRunPara(const TIniReader& ini, TRunPara& para);

// The text of a Config.INI holding every key at its default, with a comment on each.
std::string DefaultConfigText();

}  // namespace vantrel
