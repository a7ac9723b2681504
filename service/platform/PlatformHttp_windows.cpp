// PostJson on Windows' own HTTP stack (WinHTTP): TLS 1.2 and 1.3 only, the server's certificate
// and name checked against Windows' certificate store, plus the authorities of [TLS] CAFile: a
// chain that Windows does not trust is accepted when it ends in one of them and names the host
// (WindowsTrust.h).
#include "service/platform/PlatformHttp.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/os/WinText.h"
#include "service/platform/WindowsTrust.h"

namespace vantrel {

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kResponseTimeoutMs = 15000;
constexpr const wchar_t* kUserAgent =
    L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    L"Chrome/89.0.4389.90 Safari/537.36 Edg/89.0.774.63";
constexpr const wchar_t* kHeaders =
    L"Accept: application/jso;q=0.9,*/*;q=0.8\r\nContent-Type: application/json\r\n"
    L"Accept-Language: zh-CN,zh;q=0.8\r\nAccept-Charset: utf-8\r\n";

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

struct TInternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using TInternet = std::unique_ptr<void, TInternetClose>;

[[noreturn]] void Fail(const char* what) {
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

std::string Exchange(const std::string& url, const std::string& body, const TTlsSettings& tls) {
  const std::wstring wideUrl = os::Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) Fail("not a URL");
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  TInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) Fail("cannot open an HTTP session");
  ::WinHttpSetTimeouts(session.get(), kConnectTimeoutMs, kConnectTimeoutMs, kResponseTimeoutMs, kResponseTimeoutMs);
  if (https) {
    // TLS 1.2 at least; 1.3 where Windows has it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 */;
    if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        Fail("cannot require TLS 1.2");
      }
    }
  }
  TInternet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) Fail("cannot reach the server");
  TInternet request(::WinHttpOpenRequest(connection.get(), L"POST", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) Fail("cannot make the request");
  // Two things WinHTTP is told to let through the handshake, to be judged below before the body is
  // sent: a certificate Windows does not trust (against [TLS] CAFile) and, for a server addressed by
  // its IP address, the name (against the certificate's IP address entries, which not every
  // Windows matches). With Verify=0 nothing is checked.
  const bool address = https && IsAddress(host);
  const bool judgedHere = https && tls.verify && (!tls.caFile.empty() || address);
  if (https && (!tls.verify || judgedHere)) {
    DWORD ignore = 0;
    if (!tls.verify || !tls.caFile.empty()) ignore |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!tls.verify || address) ignore |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (!tls.verify) ignore |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }
  // Sent in two steps, so that the certificate is judged after the handshake and before the body.
  if (!::WinHttpSendRequest(request.get(), kHeaders, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(body.size()), 0)) {
    Fail("the request failed");
  }
  if (judgedHere) {
    if (const std::string refused = CertificateRefusal(request.get(), tls.caFile, host); !refused.empty()) {
      throw std::runtime_error(refused);
    }
  }
  DWORD written = 0;
  if (!body.empty() && !::WinHttpWriteData(request.get(), body.data(), static_cast<DWORD>(body.size()), &written)) {
    Fail("sending the body failed");
  }
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) Fail("no reply");
  std::string reply;
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) Fail("reading the reply failed");
    if (available == 0) break;
    if (available > kMaxHttpReplyBytes - reply.size()) {
      throw std::runtime_error(fmt::format("reply body longer than {} bytes", kMaxHttpReplyBytes));
    }
    const std::size_t at = reply.size();
    reply.resize(at + available);
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), reply.data() + at, available, &read)) Fail("reading the reply failed");
    reply.resize(at + read);
  }
  return reply;
}

}  // namespace

// `stop` is not looked at: a synchronous WinHTTP call cannot be cancelled from another thread, so a
// request runs to its reply or its time-out (PlatformHttp.h).
std::string PostJson(const std::string& baseUrl, const std::string& path, const std::string& body,
                     const TTlsSettings& tls, std::stop_token /*stop*/) {
  if (body.empty()) return {};
  const std::string url = baseUrl + path;
  try {
    if (!tls.verify && url.rfind("https:", 0) == 0) {
      WriteLog(GLogSys, TQLogLevel::llWarning, fmt::format("[HTTP]未校验服务器证书([TLS] Verify=0) - {}", RedactUrl(url)));
    }
    LogBusiness(fmt::format("[HTTP]请求 URL - {}{} Json - {}", RedactUrl(baseUrl), path, body));
    std::string reply = Exchange(url, body, tls);
    LogBusiness(fmt::format("[HTTP]响应 - {}", reply));
    return reply;
  } catch (const std::exception& e) {
    const std::string failure = fmt::format("NetHttp Err - {}", e.what());
    LogBusiness(fmt::format("[HTTP]响应异常 - {}", failure));
    return failure;
  }
}

}  // namespace vantrel
