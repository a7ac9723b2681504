// The system's proxy for a connection to the platform, when Config.INI names none: on Linux the
// environment (https_proxy/HTTPS_PROXY for TLS, http_proxy for plain HTTP, no_proxy/NO_PROXY);
// on Windows the proxy WinHTTP finds for the URL (the Internet settings' automatic detection or
// configuration script, their fixed proxy and bypass list, then the machine's WinHTTP settings).
// Any thread; on Windows a configuration script may be fetched, within the time-outs given.
#pragma once

#include <chrono>

#include "service/platform/ProxySetting.h"

namespace vantrel {

TProxyChoice SystemProxyFor(const TUrlTarget& target, std::chrono::milliseconds timeout);

}  // namespace vantrel
