// The self-check's platform items: the heartbeat over HTTPS for this site's prepose code (with the
// certificate's problem in plain words), this machine's clock against the platform's time in the
// heartbeat's answer, and one WebSocket connection made and closed with the service's own client
// and TLS settings, announcing nothing. Runs on the calling thread (the WebSocket client's own thread is joined before
// it returns); at most the HTTPS time-outs and `wsTimeout`.
#pragma once

#include <chrono>
#include <string>

#include "service/check/CheckReport.h"
#include "service/core/Clock.h"
#include "service/core/RunPara.h"

namespace vantrel::check {

// How far this machine's clock may be from the platform's.
inline constexpr std::chrono::seconds kClockTolerance{60};

// Adds "platform_https" and "clock".
void CheckHeartbeat(const TRunPara& para, TCheckReport& report, const TClock& clock);
// The clock item from the heartbeat's sysTime text (empty: none sent) against `now`.
TCheckItem ClockItem(const std::string& sysTime, TClock::WallTime now);
// Adds "websocket".
void CheckWebSocket(const TRunPara& para, TCheckReport& report, std::chrono::milliseconds wsTimeout, TClock& clock);

}  // namespace vantrel::check
