// POST of a JSON body to the platform over HTTP(S) (libcurl; one handle per call), with the fixed
// client settings the platform expects and the service's TLS settings: TLS 1.2 at least, the
// server's certificate and host name verified against the system's authorities plus [TLS] CAFile,
// unless [TLS] Verify=0 (then a warning is logged at every call). Any thread; no shared state.
#pragma once

#include <cstddef>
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
// Credentials in the URL are never logged.
std::string PostJson(const std::string& baseUrl, const std::string& path, const std::string& body,
                     const TTlsSettings& tls);

// One request's outcome, for a caller that must say why it failed (the self-check; PostJson is
// this with its log lines and metrics). Nothing is logged and no metric is counted.
struct THttpOutcome {
  bool answered = false;   // a reply arrived (whatever its HTTP status)
  long status = 0;         // its HTTP status
  std::string body;        // the reply body (up to kMaxHttpReplyBytes), or the failure's message
  std::string tlsProblem;  // the server's certificate refused, in plain words; empty otherwise
};
THttpOutcome PostJsonOutcome(const std::string& baseUrl, const std::string& path, const std::string& body,
                             const TTlsSettings& tls);

}  // namespace vantrel
