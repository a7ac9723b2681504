// PostJson on Windows' own HTTP stack (WinHTTP): TLS 1.2 and 1.3 only, the server's certificate
// and name checked against Windows' certificate store, plus the authorities of [TLS] CAFile: a
// chain that Windows does not trust is accepted when it ends in one of them and names the host
// (WindowsTrust.h). The proxy: [PLAT] Proxy when set (a named proxy, or none), else WinHTTP's
// automatic proxy where Windows has it (8.1 and later), else the machine's WinHTTP settings.
#include "service/platform/PlatformHttp.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/ServiceMetrics.h"
#include "service/core/Utilities.h"
#include "service/core/os/WinText.h"
#include "service/platform/ProxySetting.h"
#include "service/platform/WindowsTrust.h"

namespace vantrel {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Given to the send and receive phases separately, while name resolution and connecting get 5 s
// each; none of them limits the exchange as a whole.
constexpr int kResponseTimeoutMs = 15000;
constexpr const wchar_t* kUserAgent =
    L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    L"Chrome/89.0.4389.90 Safari/537.36 Edg/89.0.774.63";
// Each header ends with CR LF, as WinHTTP expects for several headers in one string. The length
// passed with it is -1, so WinHTTP finds the end by the terminating zero.
constexpr const wchar_t* kHeaders =
    L"Accept: application/jso;q=0.9,*/*;q=0.8\r\nContent-Type: application/json\r\n"
    L"Accept-Language: zh-CN,zh;q=0.8\r\nAccept-Charset: utf-8\r\n";

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

struct TInternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using TInternet = std::unique_ptr<void, TInternetClose>;

// The server's certificate judged here and refused.
class TCertificateRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const char* what) {
  // Must stay the first statement: formatting or any other call could overwrite the thread's last
  // error. For the same reason callers invoke Fail directly after the call that failed.
  const DWORD err = ::GetLastError();
  throw std::runtime_error(fmt::format("{}: {}", what, os::ErrorText(err)));
}

// Why the server's certificate is refused (empty: trusted by Windows, or else by the authorities
// of `caFile` alone).
std::string CertificateRefusal(HINTERNET request, const std::string& caFile, const std::wstring& host) {
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
    return "the server's certificate cannot be read";
  }
  std::unique_ptr<const CERT_CONTEXT, TCertFree> cert(raw);
  return ServerCertificateRefusal(cert.get(), caFile, host);
}

// The session of one call, opened with the route of [PLAT] Proxy, else with the system's proxy:
// WinHTTP's automatic proxy (its own detection, the Internet settings and the machine's, Windows 8.1
// and later), else the machine's WinHTTP settings. `route` is set to what SYS.log says of it.
TInternet OpenSession(const TProxyChoice& chosen, bool system, std::string& route) {
  if (!system && chosen.kind == TProxyChoice::TKind::proxy) {
    route = chosen.Describe();
    const std::wstring name = os::Wide(chosen.proxy.Authority());
    return TInternet(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!system) {
    route = chosen.Describe();
    return TInternet(
        ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  TInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  if (session) {
    route = "the system's (WinHTTP's automatic proxy)";
    return session;
  }
  route = "the system's (the machine's WinHTTP settings)";
  return TInternet(
      ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
  return status;
}

// The parts of the URL a request is made of.
struct TTarget {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

TTarget CrackTarget(const std::string& url) {
  const std::wstring wideUrl = os::Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) Fail("not a URL");
  return {parts.nScheme == INTERNET_SCHEME_HTTPS, std::wstring(parts.lpszHostName, parts.dwHostNameLength), parts.nPort,
          std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength)};
}

// TLS 1.2 at least; 1.3 where Windows has it.
void RequireModernTls(HINTERNET session) {
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 */;
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      Fail("cannot require TLS 1.2");
    }
  }
}

// Two things WinHTTP is told to let through the handshake, to be judged after it (`judgedHere`)
// before the body is sent: a certificate Windows does not trust (against [TLS] CAFile) and, for a
// server addressed by its IP address (`address`), the name (against the certificate's IP address
// entries, which not every Windows matches). With Verify=0 nothing is checked. Through a proxy the
// same: the certificate is the platform's, come through the tunnel.
void SetCertificateChecks(HINTERNET request, const TTlsSettings& tls, bool address, bool judgedHere) {
  if (tls.verify && !judgedHere) return;
  DWORD ignore = 0;
  if (!tls.verify || !tls.caFile.empty()) ignore |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  if (!tls.verify || address) ignore |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (!tls.verify) ignore |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
}

// Sends the request and its body and waits for the reply's head. Sent in two steps, so that the
// certificate is judged after the handshake and before the body (`judgedHere`). A proxy that asks
// for credentials (407) gets those of [PLAT] Proxy, once (`viaNamedProxy`: through the proxy it names).
void SendRequest(HINTERNET request, const std::string& body, const TTlsSettings& tls, const std::wstring& host,
                 bool judgedHere, const TProxyChoice& chosen, bool viaNamedProxy) {
  for (bool credentialsSent = false;;) {
    if (!::WinHttpSendRequest(request, kHeaders, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                              static_cast<DWORD>(body.size()), 0)) {
      Fail("the request failed");
    }
    if (judgedHere) {
      if (const std::string refused = CertificateRefusal(request, tls.caFile, host); !refused.empty()) {
        throw TCertificateRefused(refused);
      }
    }
    DWORD written = 0;
    if (!body.empty() && !::WinHttpWriteData(request, body.data(), static_cast<DWORD>(body.size()), &written)) {
      Fail("sending the body failed");
    }
    if (!::WinHttpReceiveResponse(request, nullptr)) Fail("no reply");
    if (StatusOf(request) != HTTP_STATUS_PROXY_AUTH_REQ) return;
    if (!viaNamedProxy || !chosen.proxy.HasCredentials()) {
      throw std::runtime_error("the proxy asks for credentials (407 Proxy Authentication Required)");
    }
    if (credentialsSent) throw std::runtime_error("the proxy refused its credentials (407 Proxy Authentication Required)");
    const std::wstring user = os::Wide(chosen.proxy.user);
    const std::wstring password = os::Wide(chosen.proxy.password);
    if (!::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                                 password.c_str(), nullptr)) {
      Fail("cannot give the proxy its credentials");
    }
    credentialsSent = true;
  }
}

// The reply's body, at most kMaxHttpReplyBytes.
std::string ReadReply(HINTERNET request) {
  std::string reply;
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) Fail("reading the reply failed");
    if (available == 0) break;
    if (available > kMaxHttpReplyBytes - reply.size()) {
      throw std::runtime_error(fmt::format("reply body longer than {} bytes", kMaxHttpReplyBytes));
    }
    const std::size_t at = reply.size();
    reply.resize(at + available);
    DWORD read = 0;
    if (!::WinHttpReadData(request, reply.data() + at, available, &read)) Fail("reading the reply failed");
    reply.resize(at + read);
  }
  return reply;
}

std::string Exchange(const std::string& url, const std::string& body, const TTlsSettings& tls,
                     const TProxyChoice& chosen, bool system) {
  const TTarget target = CrackTarget(url);
  std::string route;
  TInternet session = OpenSession(chosen, system, route);
  if (!session) Fail("cannot open an HTTP session");
  NoteHttpRoute(route);
  ::WinHttpSetTimeouts(session.get(), kConnectTimeoutMs, kConnectTimeoutMs, kResponseTimeoutMs, kResponseTimeoutMs);
  if (target.https) RequireModernTls(session.get());
  TInternet connection(::WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  if (!connection) Fail("cannot reach the server");
  TInternet request(::WinHttpOpenRequest(connection.get(), L"POST", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, target.https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) Fail("cannot make the request");
  const bool address = target.https && IsAddress(target.host);
  const bool judgedHere = target.https && tls.verify && (!tls.caFile.empty() || address);
  if (target.https) SetCertificateChecks(request.get(), tls, address, judgedHere);
  const bool viaNamedProxy = !system && chosen.kind == TProxyChoice::TKind::proxy;
  SendRequest(request.get(), body, tls, target.host, judgedHere, chosen, viaNamedProxy);
  return ReadReply(request.get());
}

// [PLAT] Proxy when it says something; the system's proxy is left to WinHTTP (`system` set). Throws
// when the setting cannot be used.
TProxyChoice ChooseRoute(const std::string& proxy, bool& system) {
  TProxyChoice chosen = ChooseProxy(proxy, "[PLAT] Proxy", [&system] {
    system = true;
    return TProxyChoice::Direct("the system's");
  });
  if (chosen.kind == TProxyChoice::TKind::invalid) {
    NoteHttpRoute(chosen.Describe());
    throw std::runtime_error(chosen.error);
  }
  return chosen;
}

// The text of a failed request: a failure through a named proxy (not the system's) says so; a
// refused certificate, or a failure before a route was chosen (`chosen` still direct), as it stands.
std::string FailureOnRoute(const std::exception& e, const TProxyChoice& chosen, bool system) {
  if (system || chosen.kind != TProxyChoice::TKind::proxy || dynamic_cast<const TCertificateRefused*>(&e) != nullptr) {
    return e.what();
  }
  return fmt::format("{} (through proxy {})", MaskCredentials(e.what(), chosen.proxy), chosen.proxy.Text());
}

}  // namespace

// `stop` is not looked at: a synchronous WinHTTP call cannot be cancelled from another thread, so a
// request runs to its reply or its time-out (PlatformHttp.h).
std::string PostJson(const std::string& baseUrl, const std::string& path, const std::string& body,
                     const TTlsSettings& tls, const std::string& proxy, std::stop_token /*stop*/,
                     metrics::TServiceMetrics* metrics) {
  if (body.empty()) return {};
  const std::string url = baseUrl + path;
  bool system = false;
  TProxyChoice chosen;
  try {
    chosen = ChooseRoute(proxy, system);
    if (!tls.verify && url.rfind("https:", 0) == 0) {
      WriteLog(GLogSys, TQLogLevel::llWarning, fmt::format("[HTTP]未校验服务器证书([TLS] Verify=0) - {}", RedactUrl(url)));
    }
    LogBusiness(fmt::format("[HTTP]请求 URL - {}{} Json - {}", RedactUrl(baseUrl), path, body));
    std::string reply = Exchange(url, body, tls, chosen, system);
    LogBusiness(fmt::format("[HTTP]响应 - {}", reply));
    if (metrics != nullptr) metrics->Http(metrics::HttpPathOf(path.c_str())).ok.Add();
    return reply;
  } catch (const std::exception& e) {
    // The reply the caller reads is this text; the business log says it.
    const std::string failure = fmt::format("NetHttp Err - {}", FailureOnRoute(e, chosen, system));
    LogBusiness(fmt::format("[HTTP]响应异常 - {}", failure));
    if (metrics != nullptr) metrics->Http(metrics::HttpPathOf(path.c_str())).failed.Add();
    return failure;
  }
}

THttpOutcome PostJsonOutcome(const std::string& baseUrl, const std::string& path, const std::string& body,
                             const TTlsSettings& tls, const std::string& proxy, std::stop_token /*stop*/) {
  THttpOutcome outcome;
  bool system = false;
  TProxyChoice chosen;
  try {
    chosen = ChooseRoute(proxy, system);
    outcome.body = Exchange(baseUrl + path, body, tls, chosen, system);
    outcome.answered = true;  // WinHTTP's status is not read: 0
  } catch (const TCertificateRefused& e) {
    outcome.body = e.what();
    outcome.tlsProblem = e.what();
  } catch (const std::exception& e) {
    outcome.body = FailureOnRoute(e, chosen, system);  // the check that asked reports it
  }
  return outcome;
}

}  // namespace vantrel
