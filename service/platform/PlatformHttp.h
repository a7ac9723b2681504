// POST of a JSON body to the platform over HTTP(S) (libcurl; one handle per call), with the fixed
// client settings the platform expects and the service's TLS settings: TLS 1.2 at least, the
// server's certificate and host name verified against the system's authorities plus [TLS] CAFile,
// unless [TLS] Verify=0 (then a warning is logged at every call). Through the proxy of [PLAT] Proxy,
// else the system's (SystemProxy.h): HTTPS through an HTTP CONNECT tunnel, its certificate checked
// against the platform's name as on a direct call. Any thread; the one shared state is the route
// last logged (a leaf lock), so that SYS.log says how the calls go each time that changes.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

namespace vantrel {

namespace metrics {
class TServiceMetrics;
}  // namespace metrics

struct TTlsSettings {
  std::string caFile;  // PEM file trusted beside the system store; empty: the system store alone
  bool verify = true;
};

// The largest reply body taken: a page of the device list (200 meters) is some 100 KB; a longer
// body ends the call as a failure when it passes this size.
inline constexpr std::size_t kMaxHttpReplyBytes = 16 * 1024 * 1024;

// The reply body (whatever the HTTP status), or "NetHttp Err - <message>" when the request failed
// or its body passed kMaxHttpReplyBytes; an empty body gives an empty text without a request.
// Credentials in the URL and in the proxy's are never logged. `proxy` is [PLAT] Proxy: empty for
// the system's proxy, "direct" for none, or "http://[user:password@]host:port"; a proxy that
// refuses fails the call with its status named, and so does a setting that cannot be used.
// A stop requested on `stop` while the request waits for its reply ends it as a failure within about
// a second (libcurl's progress call); on Windows (WinHTTP, whose synchronous calls cannot be
// cancelled) the request still runs to its reply or its time-out.
// Each outcome is counted in `metrics` by path (null: not counted).
std::string PostJson(const std::string& baseUrl, const std::string& path, const std::string& body,
                     const TTlsSettings& tls, const std::string& proxy = {}, std::stop_token stop = {},
                     metrics::TServiceMetrics* metrics = nullptr);

// Logs "[HTTP]代理 - <route>" in SYS.log when the route differs from the one logged last (both
// systems' PostJson call it). Any thread.
void NoteHttpRoute(const std::string& route);

// One request's outcome, for a caller that must say why it failed (the self-check; PostJson is
// this with its log lines and metrics). Nothing is logged and no metric is counted.
struct THttpOutcome {
  bool answered = false;   // a reply arrived (whatever its HTTP status)
  long status = 0;         // its HTTP status
  std::string body;        // the reply body (up to kMaxHttpReplyBytes), or the failure's message
  std::string tlsProblem;  // the server's certificate refused, in plain words; empty otherwise
};
THttpOutcome PostJsonOutcome(const std::string& baseUrl, const std::string& path, const std::string& body,
                             const TTlsSettings& tls, const std::string& proxy = {}, std::stop_token stop = {});

}  // namespace vantrel
