// POST of a JSON body to the platform over HTTP(S) (libcurl; one handle per call), with the fixed
// client settings the platform expects and the service's TLS settings: TLS 1.2 at least, the
// server's certificate and host name verified against the system's authorities plus [TLS] CAFile,
// unless [TLS] Verify=0 (then a warning is logged at every call). Any thread; no shared state.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

namespace vantrel {

struct TTlsSettings {
  std::string caFile;  // PEM file trusted beside the system store; empty: the system store alone
  bool verify = true;
};

// The largest reply body taken: a page of the device list (200 meters) is some 100 KB; a longer
// body ends the call as a failure when it passes this size.
inline constexpr std::size_t kMaxHttpReplyBytes = 16 * 1024 * 1024;

// The reply body (whatever the HTTP status), or "NetHttp Err - <message>" when the request failed
// or its body passed kMaxHttpReplyBytes; an empty body gives an empty text without a request.
// Credentials in the URL are never logged. A stop requested on `stop` while the request waits for
// its reply ends it as a failure within about a second (libcurl's progress call); on Windows
// (WinHTTP, whose synchronous calls cannot be cancelled) the request still runs to its reply or its
// time-out.
std::string PostJson(const std::string& baseUrl, const std::string& path, const std::string& body,
                     const TTlsSettings& tls, std::stop_token stop = {});

}  // namespace vantrel
