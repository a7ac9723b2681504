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
// [WS] iHoldMaxMB: how many MiB of reply text wait at most. Its largest value is the largest file of
// kept replies a start takes over (kMaxKeptRepliesFileBytes), so that what waits at a stop can be
// kept, but for what the file's quoting adds.
inline constexpr std::int32_t kDefaultWSHoldMaxMB = 64;
inline constexpr std::int32_t kMinWSHoldMaxMB = 1;
inline constexpr std::int32_t kMaxWSHoldMaxMB = 256;

// [LIMIT]: bounds on what peers and the site can grow. Each key has a range; a value outside it (or
// a missing key) reads as its default, the value below.
struct TLimitPara {
  std::int32_t iConnInMaxKB = 64;          // bytes one connection may hold unextracted
  std::int32_t iConnOutMaxKB = 1024;       // bytes waiting to be sent on one connection
  std::int32_t iConnWriteTimeOut = 60;     // seconds one write, or a graceful kick, may take
  std::int32_t iConnKeepAlive = 120;       // seconds of silence before TCP keep-alive probes start
  std::int32_t iGatewayMax = 50000;        // entries of the gateway registry
  std::int32_t iLinkQueueMax = 1000;       // commands waiting on one link
  std::int32_t iLinkQueueMaxKB = 4096;     // bytes of the commands waiting on one link
  std::int32_t iPortQueueMaxMB = 256;      // bytes of the commands waiting on all links of one port
  std::int32_t iCmdDataMaxKB = 16;         // bytes of one platform command's data
  std::int32_t iReadingQueueMax = 100000;  // readings waiting to be written to the database
  std::int32_t iReadingStopWait = 10;      // seconds the reading writer may take at stop
  std::int32_t iLogFolderMaxMB = 4096;     // size budget of the log folder
  std::int32_t iConnPortMax = 50000;       // connections open at once on one port
  std::int32_t iConnAddressMax = 10000;    // connections open at once on one port from one address
  std::int32_t iPortInMaxMB = 64;          // receive buffers of all connections of one port together
  std::int32_t iConnRegisterTimeOut = 120; // seconds a connection may stay without registering
  std::int32_t iFdReserve = 128;           // descriptors kept for logs, database and platform link
  std::int32_t iIoThreads = 0;             // I/O threads of each port; 0: twice the processors, plus one
  std::int32_t iSyncPageMax = 1000;        // pages of the device list one synchronisation fetches

  bool operator==(const TLimitPara&) const = default;
};

// One [LIMIT] key: its name, its field, its range and its meaning (the comment in Config.INI).
struct TLimitKey {
  const char* name;
  std::int32_t TLimitPara::*field;
  std::int32_t low;
  std::int32_t high;
  const char* meaning;
};
inline constexpr TLimitKey kLimitKeys[] = {
    {"iConnInMaxKB", &TLimitPara::iConnInMaxKB, 4, 65536,
     "KiB a connection may hold that do not yet form a message; past it the connection is dropped."},
    {"iConnOutMaxKB", &TLimitPara::iConnOutMaxKB, 16, 1048576,
     "KiB waiting to be sent on one connection; past it the connection is dropped."},
    {"iConnWriteTimeOut", &TLimitPara::iConnWriteTimeOut, 5, 3600,
     "Seconds a write to a connection (or a disconnect waiting for one) may take before the connection is dropped."},
    {"iConnKeepAlive", &TLimitPara::iConnKeepAlive, 10, 7200,
     "Seconds a connection may be silent before TCP keep-alive probes check that its peer still exists."},
    {"iGatewayMax", &TLimitPara::iGatewayMax, 100, 1000000,
     "Gateways the registry keeps; past it a new serial number is refused, with a log line."},
    {"iLinkQueueMax", &TLimitPara::iLinkQueueMax, 10, 100000,
     "Commands waiting on one link (a gateway or a 4G meter); past it a new command is refused (the platform is answered) with a log line."},
    {"iLinkQueueMaxKB", &TLimitPara::iLinkQueueMaxKB, 16, 1048576,
     "KiB of commands waiting on one link (a command of a real site takes about 1 KiB); past it a new command is refused as by a full queue."},
    {"iPortQueueMaxMB", &TLimitPara::iPortQueueMaxMB, 1, 65536,
     "MiB of commands waiting on all links of one port together; past it a new command is refused as by a full queue, with one log line per streak."},
    {"iCmdDataMaxKB", &TLimitPara::iCmdDataMaxKB, 1, 1024,
     "KiB of the data of one platform command; a larger one is refused (the platform is answered 401) with a log line."},
    {"iReadingQueueMax", &TLimitPara::iReadingQueueMax, 1000, 10000000,
     "Readings waiting to be written to the database; past it a reading is not stored and is counted in the log."},
    {"iReadingStopWait", &TLimitPara::iReadingStopWait, 1, 300,
     "Seconds the service may spend at stop writing the readings still waiting; the rest is counted in the log."},
    {"iLogFolderMaxMB", &TLimitPara::iLogFolderMaxMB, 64, 1048576,
     "MiB the log folder may take; past it the oldest rolled log files are removed."},
    {"iConnPortMax", &TLimitPara::iConnPortMax, 1, 1000000,
     "Connections open at once on one port; past it the newest is closed at once, with one log line per streak."},
    {"iConnAddressMax", &TLimitPara::iConnAddressMax, 1, 1000000,
     "Connections open at once on one port from one remote address (mind meters behind a carrier's NAT); past it the newest is closed at once, with one log line per streak."},
    {"iPortInMaxMB", &TLimitPara::iPortInMaxMB, 1, 65536,
     "MiB the receive buffers of all connections of one port may take together; a connection whose bytes would pass it is dropped, with one log line per streak."},
    {"iConnRegisterTimeOut", &TLimitPara::iConnRegisterTimeOut, 10, 86400,
     "Seconds a connection may stay open without registering (a gateway's announcement, a known meter's report); then it is closed with a log line."},
    {"iFdReserve", &TLimitPara::iFdReserve, 16, 65536,
     "File descriptors kept free for the service's own logs, database and platform link; a new connection that would use them is closed at once, with one log line per streak."},
    {"iIoThreads", &TLimitPara::iIoThreads, 0, 1024,
     "I/O threads of each of the two ports; 0: twice the number of processors, plus one. On a machine with many processors a few threads carry the same traffic with less CPU (each thread beyond what the traffic needs costs hand-overs between them)."},
    {"iSyncPageMax", &TLimitPara::iSyncPageMax, 1, 100000,
     "Pages of the platform's device list (200 meters each) one synchronisation fetches at most; there it ends with a log line, applies what it fetched, and the next hourly one goes on from the watermark. 1000 pages hold 200,000 meters."},
};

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
  std::int32_t iWS_HoldMaxMB = 0;
  // [WS] Proxy and [PLAT] Proxy: the HTTP proxy of the WebSocket and of the HTTPS calls. Empty (the
  // default): the system's settings; "direct": none; else "http://[user:password@]host:port".
  std::string sWS_Proxy;
  std::string sPlat_URL;
  std::string sPlat_SN;
  std::string sPlat_Proxy;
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
  // [METRICS]: the address and port of the metrics and health endpoint; port 0 (the default)
  // makes no endpoint.
  std::string sMetrics_Address = "127.0.0.1";
  std::int32_t iMetrics_Port = 0;
  TLimitPara Limits;

  bool operator==(const TRunPara&) const = default;
};

// Reads every key in the file's order (DB, PORT, WS, PLAT, OTHER, TLS, METRICS, LIMIT), applying defaults and bounds.
// An exception of the reader leaves the fields read so far and propagates.
void ReadRunPara(const TIniReader& ini, TRunPara& para);

// The text of a Config.INI holding every key at its default, with a comment on each.
std::string DefaultConfigText();

}  // namespace vantrel
