// The system's proxy on Windows, as WinHTTP finds it for the platform's URL: the Internet settings
// of the service's account (automatic detection or a configuration script, through
// WinHttpGetProxyForUrl; else their fixed proxy, unless the bypass list exempts the host), then the
// machine's WinHTTP settings (netsh winhttp set proxy), else direct.
#include "service/platform/SystemProxy.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <optional>
#include <string>

#include "service/core/os/WinText.h"

namespace vantrel {

namespace {

struct TInternetClose {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using TInternet = std::unique_ptr<void, TInternetClose>;

// A text WinHTTP allocated with GlobalAlloc, freed with it.
std::string TakeText(LPWSTR& text) {
  if (text == nullptr) return {};
  std::string out = os::Utf8(text);
  ::GlobalFree(text);
  text = nullptr;
  return out;
}

// The choice a proxy list and bypass list give for `target`.
TProxyChoice FromLists(const std::string& list, const std::string& bypass, const TUrlTarget& target,
                       const std::string& source) {
  if (!bypass.empty() && WindowsBypassExempts(target.host, bypass)) return TProxyChoice::Direct(source + ", bypass list");
  const std::string entry = ProxyOfWindowsList(list, target.tls);
  if (entry.empty()) return TProxyChoice::Direct(source);
  std::string why;
  auto proxy = ParseProxyUrl(entry, &why);
  if (!proxy) return TProxyChoice::Invalid(source, source + ": " + why);
  return TProxyChoice::Via(std::move(*proxy), source);
}

// What automatic detection or a configuration script gives for the URL; nothing when neither
// answers (the caller goes on to the fixed settings).
std::optional<TProxyChoice> Automatic(const std::wstring& url, bool detect, const std::wstring& scriptUrl,
                                      const TUrlTarget& target, std::chrono::milliseconds timeout) {
  TInternet session(::WinHttpOpen(L"Vantrel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  const int ms = static_cast<int>(timeout.count());
  ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!scriptUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) return std::nullopt;
  const std::string list = TakeText(info.lpszProxy);
  const std::string bypass = TakeText(info.lpszProxyBypass);
  const std::string source = detect ? "Windows' automatic proxy detection" : "Windows' proxy configuration script";
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || list.empty()) return TProxyChoice::Direct(source);
  return FromLists(list, bypass, target, source);
}

}  // namespace

TProxyChoice SystemProxyFor(const TUrlTarget& target, std::chrono::milliseconds timeout) {
  const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  const std::wstring url = os::Wide((target.tls ? "https://" : "http://") + host + ":" + target.port + "/");

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    const std::string script = TakeText(ie.lpszAutoConfigUrl);
    const std::string list = TakeText(ie.lpszProxy);
    const std::string bypass = TakeText(ie.lpszProxyBypass);
    if (ie.fAutoDetect || !script.empty()) {
      if (auto found = Automatic(url, ie.fAutoDetect != FALSE, os::Wide(script), target, timeout)) return *found;
    }
    if (!list.empty()) return FromLists(list, bypass, target, "Windows' Internet settings");
  }
  WINHTTP_PROXY_INFO machine{};
  if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
    const std::string list = TakeText(machine.lpszProxy);
    const std::string bypass = TakeText(machine.lpszProxyBypass);
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !list.empty()) {
      return FromLists(list, bypass, target, "the machine's WinHTTP settings");
    }
  }
  return TProxyChoice::Direct("no proxy in Windows' settings");
}

}  // namespace vantrel
