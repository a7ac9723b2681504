#include "service/platform/PlatformHttp.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "service/core/ServiceMetrics.h"
#include "service/core/ServiceLogs.h"
#include "service/core/Utilities.h"
#include "service/core/DateTime.h"
#include "service/platform/SystemProxy.h"
#include "service/platform/TlsProblem.h"

namespace vantrel {

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kResponseTimeoutMs = 15000;
constexpr const char* kSystemCertificates = "/etc/ssl/certs";
constexpr long kVerifyHostMismatch = 62;  // X509_V_ERR_HOSTNAME_MISMATCH

void LogBusiness(std::string text) { WriteLog(GLogBusiness, TQLogLevel::llMessage, std::move(text)); }

// The reply as it arrives, up to kMaxHttpReplyBytes; past it the transfer is ended.
struct TReply {
  std::string body;
  bool tooLong = false;
};

// Called by libcurl for each piece of the body as it arrives; out is the TReply given as
// CURLOPT_WRITEDATA.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto& reply = *static_cast<TReply*>(out);
  const std::size_t n = size * count;
  // Written as a subtraction so that it cannot overflow; the stored size never exceeds the cap, so
  // the difference cannot wrap either. With 16777000 bytes stored, 216 more still fit and a piece
  // of 300 is refused.
  if (n > kMaxHttpReplyBytes - reply.body.size()) {
    reply.tooLong = true;
    return 0;  // anything but n makes libcurl stop with CURLE_WRITE_ERROR
  }
  reply.body.append(data, n);
  return n;
}

// libcurl's progress call, made about once a second while a transfer waits and more often while data
// moves: a non-zero answer ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int StopRequested(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The fixed client settings: time-outs, cookies and the request headers the platform expects.
std::unique_ptr<curl_slist, TListDeleter> InitHttpClient(CURL* c) {
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kResponseTimeoutMs);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookies allowed (kept for this call)
  // Keeps libcurl from using signals for its time-outs, which is needed when calls run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT,
                   "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/89.0.4389.90 Safari/537.36 Edg/89.0.774.63");
  curl_slist* headers = nullptr;
  for (const char* h : {"Accept: application/jso;q=0.9,*/*;q=0.8", "Content-Type: application/json",
                        "Accept-Language: zh-CN,zh;q=0.8", "Accept-Charset: utf-8"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to this list, so the caller must hold the result until the
  // transfer is over.
  return std::unique_ptr<curl_slist, TListDeleter>(headers);
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host part of `url` as libcurl sees it, for the wrong-host text.
std::string HostOf(const std::string& url) {
  const auto start = url.find("://");
  const std::size_t from = start == std::string::npos ? 0 : start + 3;
  const std::size_t to = url.find_first_of(":/?", url[from] == '[' ? url.find(']', from) : from);
  return url.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void ApplyTls(CURL* c, const TTlsSettings& tls, const std::string& url) {
  // Sets the lowest version accepted, not the only one.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!tls.verify) {
    if (url.rfind("https:", 0) == 0) {
      WriteLog(GLogSys, TQLogLevel::llWarning,
               fmt::format("[HTTP]未校验服务器证书([TLS] Verify=0) - {}", RedactUrl(url)));
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host in the URL.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!tls.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, tls.caFile.c_str());
    // CAINFO replaces libcurl's default bundle file, so the system directory is named as well to
    // keep the system's authorities accepted.
    curl_easy_setopt(c, CURLOPT_CAPATH, kSystemCertificates);
  }
}

// The proxy of the call, chosen here (not by libcurl from the environment), so that [PLAT] Proxy,
// the environment and no_proxy are read as the WebSocket reads them. Throws when the setting
// cannot be used.
TProxyChoice ApplyProxy(CURL* c, const std::string& url, const std::string& setting, std::string& proxyUrl) {
  const auto target = TargetOfUrl(url);
  if (!target) throw std::runtime_error("not an http:// or https:// URL");
  TProxyChoice route = ChooseProxy(setting, "[PLAT] Proxy", [&] {
    return SystemProxyFor(*target, std::chrono::milliseconds(kConnectTimeoutMs));
  });
  NoteHttpRoute(route.Describe());
  if (route.kind == TProxyChoice::TKind::invalid) throw std::runtime_error(route.error);
  if (route.kind == TProxyChoice::TKind::direct) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // none, whatever the environment says
    return route;
  }
  proxyUrl = "http://" + route.proxy.Authority();
  curl_easy_setopt(c, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // no_proxy was read above; libcurl must not read it again
  if (route.proxy.HasCredentials()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, route.proxy.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, route.proxy.password.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  return route;
}

}  // namespace

std::string PostJson(const std::string& baseUrl, const std::string& path, const std::string& body,
                     const TTlsSettings& tls, const std::string& proxy, std::stop_token stop,
                     metrics::TServiceMetrics* metrics) {
  if (body.empty()) return {};
  LogBusiness(fmt::format("[HTTP]请求 URL - {}{} Json - {}", RedactUrl(baseUrl), path, body));
  THttpOutcome outcome = PostJsonOutcome(baseUrl, path, body, tls, proxy, stop);
  if (outcome.answered) {
    LogBusiness(fmt::format("[HTTP]响应 - {}", outcome.body));
    if (metrics != nullptr) metrics->Http(metrics::HttpPathOf(path.c_str())).ok.Add();
    return std::move(outcome.body);
  }
  if (metrics != nullptr) metrics->Http(metrics::HttpPathOf(path.c_str())).failed.Add();
  const std::string failure = fmt::format("NetHttp Err - {}", outcome.body);
  LogBusiness(fmt::format("[HTTP]响应异常 - {}", failure));
  return failure;
}

THttpOutcome PostJsonOutcome(const std::string& baseUrl, const std::string& path, const std::string& body,
                             const TTlsSettings& tls, const std::string& proxy, std::stop_token stop) {
  THttpOutcome outcome;
  CurlGlobalInit();
  const std::string url = baseUrl + path;
  TProxyChoice route;
  try {
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("cannot create an HTTP client");
    const auto headers = InitHttpClient(curl.get());
    ApplyTls(curl.get(), tls, url);
    std::string proxyUrl;  // lives until the transfer ends
    route = ApplyProxy(curl.get(), url, proxy, proxyUrl);
    TReply reply;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    // A declared length past the cap fails before the body is read.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxHttpReplyBytes));
    if (stop.stop_possible()) {
      curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, StopRequested);
      curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &stop);
      curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (reply.tooLong || rc == CURLE_FILESIZE_EXCEEDED) {
      outcome.body = fmt::format("reply body longer than {} bytes", kMaxHttpReplyBytes);
      return outcome;
    }
    if (rc != CURLE_OK) {
      outcome.body = *error != '\0' ? error : curl_easy_strerror(rc);
      if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        long verify = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_SSL_VERIFYRESULT, &verify);
        // libcurl checks the host name itself, after OpenSSL trusted the chain; it then says so
        // in its message and leaves no result of OpenSSL's for it.
        if (outcome.body.find("target host name") != std::string::npos) verify = kVerifyHostMismatch;
        outcome.tlsProblem = CertificateProblemText(verify, HostOf(url),
                                                    FormatDateTime(DecodeDateTime(NowDateTime(SystemClock()))));
      }
      if (route.kind == TProxyChoice::TKind::proxy) {
        outcome.body = fmt::format("{} (through proxy {})", MaskCredentials(std::move(outcome.body), route.proxy),
                                   route.proxy.Text());
      }
      return outcome;
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.answered = true;
    outcome.body = std::move(reply.body);
  } catch (const std::exception& e) {
    outcome.body = e.what();  // the outcome carries the failure; its caller (the check) reports it
  }
  return outcome;
}

}  // namespace vantrel
