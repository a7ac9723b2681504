#include "service/core/RunPara.h"

#include <fmt/format.h>

#include "service/core/DateTime.h"

namespace vantrel {

namespace {

// Interval parameters read at start: out of 60..1440 means 60, whatever the key's default.
std::uint16_t IntervalOr60(std::int32_t value) {
  const auto truncated = static_cast<std::uint16_t>(value);
  return truncated < 60 || truncated > 1440 ? 60 : truncated;
}

std::int32_t WithinOr(std::int32_t value, std::int32_t low, std::int32_t high, std::int32_t def) {
  return value < low || value > high ? def : value;
}

}  // namespace

void ReadRunPara(const TIniReader& ini, TRunPara& p) {
  p.sDBServer = ini.ReadString("DB", "sDBServer", "(local)");
  p.sDBLoginName = ini.ReadString("DB", "sDBLoginName", "sa");
  p.sDBLoginPW = ini.ReadString("DB", "sDBLoginPW", "");
  p.sDBDataName = ini.ReadString("DB", "sDBDataName", "SmartTable");
  p.sDBackupPath = ini.ReadString("DB", "sDBackupPath", "D:\\");
  p.iDBTimeOut = ini.ReadInteger("DB", "iDBTimeOut", 15);

  p.iSockPort_Gateway = ini.ReadInteger("PORT", "iSockPort_Gateway", 43021);
  p.iSockPort_Device = ini.ReadInteger("PORT", "iSockPort_Device", 43022);
  p.iTimeout = ini.ReadInteger("PORT", "iTimeout", 12000);

  p.sWS_Url = ini.ReadString("WS", "Url", kDefaultWSUrl);
  p.iWS_HoldMaxCount = WithinOr(ini.ReadInteger("WS", "iHoldMaxCount", kDefaultWSHoldMaxCount), kMinWSHoldMaxCount,
                                kMaxWSHoldMaxCount, kDefaultWSHoldMaxCount);
  p.iWS_HoldMaxSeconds = WithinOr(ini.ReadInteger("WS", "iHoldMaxSeconds", kDefaultWSHoldMaxSeconds),
                                  kMinWSHoldMaxSeconds, kMaxWSHoldMaxSeconds, kDefaultWSHoldMaxSeconds);
  p.iWS_HoldMaxMB = WithinOr(ini.ReadInteger("WS", "iHoldMaxMB", kDefaultWSHoldMaxMB), kMinWSHoldMaxMB,
                             kMaxWSHoldMaxMB, kDefaultWSHoldMaxMB);
  p.sWS_Proxy = ini.ReadString("WS", "Proxy", "");

  p.sPlat_URL = ini.ReadString("PLAT", "URL", kDefaultPlatUrl);
  p.sPlat_SN = ini.ReadString("PLAT", "SN", "");
  p.sPlat_Proxy = ini.ReadString("PLAT", "Proxy", "");
  p.sPlat_Ver = ini.ReadString("PLAT", "DeviceVer", "");
  // A watermark not of its one form (a file edited by hand, or written before the form was
  // checked) would keep every later one from being taken: it reads as none.
  if (!IsDateTimeText(p.sPlat_Ver)) p.sPlat_Ver.clear();
  p.iPlat_SubmitCount = ini.ReadInteger("PLAT", "SubmitCount", 10);
  if (p.iPlat_SubmitCount < 10 || p.iPlat_SubmitCount > 1000) p.iPlat_SubmitCount = 10;
  p.iPlat_intermeterreadval = IntervalOr60(ini.ReadInteger("PLAT", "Param01", 60));
  p.iPlat_Updateeletime = IntervalOr60(ini.ReadInteger("PLAT", "Param02", 180));
  p.iPlat_Jumpcleartime = IntervalOr60(ini.ReadInteger("PLAT", "Param03", 120));

  p.iLogLevel = ini.ReadInteger("OTHER", "iLogLevel", 6);
  if (p.iLogLevel < 0) p.iLogLevel = 0;
  if (p.iLogLevel > 7) p.iLogLevel = 7;
  p.iCacheReLoadTime = static_cast<std::uint8_t>(ini.ReadInteger("OTHER", "iCacheReLoadTime", 3));
  if (p.iCacheReLoadTime == 0) p.iCacheReLoadTime = 1;
  if (p.iCacheReLoadTime > 23) p.iCacheReLoadTime = 23;
  p.iReTrySendCount = static_cast<std::uint8_t>(ini.ReadInteger("OTHER", "iReTrySendCount", 1));
  if (p.iReTrySendCount == 0) p.iReTrySendCount = 1;
  if (p.iReTrySendCount > 3) p.iReTrySendCount = 3;
  p.sTLS_CAFile = ini.ReadString("TLS", "CAFile", "");
  p.bTLS_Verify = ini.ReadInteger("TLS", "Verify", 1) != 0;
  p.sMetrics_Address = ini.ReadString("METRICS", "Address", "127.0.0.1");
  if (p.sMetrics_Address.empty()) p.sMetrics_Address = "127.0.0.1";
  p.iMetrics_Port = ini.ReadInteger("METRICS", "Port", 0);
  if (p.iMetrics_Port < 0 || p.iMetrics_Port > 65535) p.iMetrics_Port = 0;
  const TLimitPara defaults;
  for (const TLimitKey& key : kLimitKeys) {
    const std::int32_t def = defaults.*key.field;
    p.Limits.*key.field = WithinOr(ini.ReadInteger("LIMIT", key.name, def), key.low, key.high, def);
  }
}

namespace {

// The default Config.INI, section by section, each one opening with its blank line; the sections
// whose defaults are constants of the code are formatted from them.
constexpr const char* kConfigHeader = R"(; Vantrel run parameters. Every key is shown at its default value.
; Changes take effect when the service starts.
)";

constexpr const char* kDbSection = R"(
[DB]
; Kept for compatibility; the database is configured in config/Database.ini.
sDBServer=(local)
sDBLoginName=sa
sDBLoginPW=
sDBDataName=SmartTable
sDBackupPath=D:\
iDBTimeOut=15
)";

constexpr const char* kPortSection = R"(
[PORT]
; TCP port on which gateways (concentrators) connect.
iSockPort_Gateway=43021
; TCP port on which meters with their own 4G link connect.
iSockPort_Device=43022
iTimeout=12000
)";

std::string WsSection() {
  return fmt::format(R"(
[WS]
; The platform's WebSocket address (ws:// or wss://).
Url={}
; Replies wait here while the platform's WebSocket is down and go out in order once it is back.
; At most this many wait ({}..{}); beyond that the oldest are dropped, each with a log line.
iHoldMaxCount={}
; A reply waiting longer than this many seconds ({}..{}) is dropped, with a log line.
iHoldMaxSeconds={}
; At most this many MiB of replies wait ({}..{}); beyond that the oldest are dropped, each with a log line.
iHoldMaxMB={}
; The HTTP proxy the WebSocket goes through (an HTTP CONNECT tunnel). Empty: the system's settings
; (Linux: https_proxy, or http_proxy for ws://, and no_proxy; Windows: its proxy settings).
; direct: no proxy at all. Or http://host:port, also http://user:password@host:port (Basic).
Proxy=
)",
                     kDefaultWSUrl, kMinWSHoldMaxCount, kMaxWSHoldMaxCount, kDefaultWSHoldMaxCount,
                     kMinWSHoldMaxSeconds, kMaxWSHoldMaxSeconds, kDefaultWSHoldMaxSeconds, kMinWSHoldMaxMB,
                     kMaxWSHoldMaxMB, kDefaultWSHoldMaxMB);
}

std::string PlatSection() {
  return fmt::format(R"(
[PLAT]
; The platform's HTTPS base address.
URL={}
; The HTTP proxy of the HTTPS calls, read as [WS] Proxy is.
Proxy=
; This front-end's code on the platform (preposeCode).
SN=
; Device-list watermark; raised by the service as it synchronises.
DeviceVer=
SubmitCount=10
; Reading interval in minutes (60..1440); set by the platform's heartbeat.
Param01=60
; Clock-setting interval in minutes (60..1440); set by the platform's heartbeat.
Param02=180
Param03=120
)",
                     kDefaultPlatUrl);
}

constexpr const char* kOtherSection = R"(
[OTHER]
; Log level of SYS, GATAWAY, DEVICE and WS logs: 0 (emergencies only) .. 7 (also raw frames).
iLogLevel=6
iCacheReLoadTime=3
; Sends of one command to a gateway before it is given up (1..3).
iReTrySendCount=1
)";

constexpr const char* kTlsSection = R"(
[TLS]
; A PEM file of certificate authorities trusted in addition to the system's.
CAFile=
; 1 verifies the platform's certificate and host name; 0 turns that off (not recommended).
Verify=1
)";

constexpr const char* kMetricsSection = R"(
[METRICS]
; The HTTP endpoint for monitoring: GET /metrics (the Prometheus text format) and GET /healthz
; (200 "ok", or 503 with the reasons). Port 0 turns it off. The address it listens on: keep
; 127.0.0.1 unless the scraper runs on another machine (the endpoint has no authentication).
Address=127.0.0.1
Port=0
)";

// [LIMIT]: every key of kLimitKeys with its meaning, its range and its default.
std::string LimitSection() {
  std::string text = "\n[LIMIT]\n";
  const TLimitPara defaults;
  for (const TLimitKey& key : kLimitKeys) {
    text += fmt::format("; {} ({}..{})\n{}={}\n", key.meaning, key.low, key.high, key.name, defaults.*key.field);
  }
  return text;
}

}  // namespace

std::string DefaultConfigText() {
  std::string text = kConfigHeader;
  text += kDbSection;
  text += kPortSection;
  text += WsSection();
  text += PlatSection();
  text += kOtherSection;
  text += kTlsSection;
  text += kMetricsSection;
  text += LimitSection();
  return text;
}

}  // namespace vantrel
