// Which HTTP proxy, if any, carries a connection to the platform: the proxy settings of Config.INI
// ([PLAT] Proxy for the HTTPS calls, [WS] Proxy for the WebSocket), the environment's
// (https_proxy, HTTPS_PROXY, http_proxy, no_proxy, NO_PROXY) and the lists Windows keeps (a proxy
// list per scheme, a bypass list), read as texts and turned into one choice. Nothing here reads the
// system: SystemProxy.h does. Plain values and stateless functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// An HTTP proxy: where it listens, and the credentials sent to it with Basic authentication.
struct TProxy {
  std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
  std::string port;  // digits
  std::string user;  // decoded from the URL's %XX forms; empty: no credentials
  std::string password;

  bool HasCredentials() const { return !user.empty() || !password.empty(); }
  // "host:port", IPv6 in brackets: what CONNECT names and WinHTTP takes as a proxy's name.
  std::string Authority() const;
  // "http://host:port", or "http://***@host:port" when it has credentials: the one form that log
  // lines and error texts show, never with the credentials.
  std::string Text() const;
};

// Where a connection goes and how. `source` names where the choice came from, for the log lines
// ("[WS] Proxy", "https_proxy", "no_proxy", the Windows settings...).
struct TProxyChoice {
  enum class TKind { direct, proxy, invalid };
  TKind kind = TKind::direct;
  TProxy proxy;        // kind == proxy
  std::string source;
  std::string error;   // kind == invalid: why the setting cannot be used (credentials masked)

  static TProxyChoice Direct(std::string source) { return {TKind::direct, {}, std::move(source), {}}; }
  static TProxyChoice Via(TProxy proxy, std::string source) {
    return {TKind::proxy, std::move(proxy), std::move(source), {}};
  }
  static TProxyChoice Invalid(std::string source, std::string error) {
    return {TKind::invalid, {}, std::move(source), std::move(error)};
  }
  // "direct (source)", "http://host:port (source)" or the error: one line's worth, credentials masked.
  std::string Describe() const;
};

// The host and port a platform URL connects to (http, https, ws, wss; user information and an
// IPv6 address in brackets allowed): nothing for anything else.
struct TUrlTarget {
  bool tls = false;
  std::string host;
  std::string port;
};
std::optional<TUrlTarget> TargetOfUrl(std::string_view url);

// A setting that asks for no proxy at all: "direct" or "none" (any case, spaces around ignored).
bool IsDirectSetting(std::string_view setting);

// A proxy as a setting names it: "http://[user[:password]@]host[:port][/]" or "host[:port]" (port
// 8080 when left out). Only plain-HTTP proxies: any other scheme, a path, a bad port or host gives
// nothing, and `why` (when not null) says what is wrong, without the credentials.
std::optional<TProxy> ParseProxyUrl(std::string_view text, std::string* why = nullptr);

// Whether `host` is exempt from the proxy by a no_proxy list (curl's reading): entries separated by
// commas or spaces; "*" exempts every host; a name exempts itself and every name below it (a
// leading "." or "*." changes nothing); an address exempts that address; "a.b.c.d/n" and
// "ipv6/n" a network; a ":port" after an entry is ignored. Case does not matter.
bool NoProxyExempts(std::string_view host, std::string_view noProxy);

// Whether `host` is exempt by a Windows bypass list: entries separated by ";", "," or spaces, each a
// pattern where "*" stands for any text (a scheme or a port in the entry is ignored); "<local>"
// exempts names without a dot. Case does not matter.
bool WindowsBypassExempts(std::string_view host, std::string_view bypass);

// The proxy a Windows proxy list gives for a scheme: "host:port" entries (the first is taken), or
// "scheme=host:port" entries (the one for https, or http, as `tls` says). SOCKS entries are
// skipped. Empty when the list names none.
std::string ProxyOfWindowsList(std::string_view list, bool tls);

// The environment's choice for a connection to `target`, through `env` (a variable's value, empty
// when unset): https_proxy, else HTTPS_PROXY, for TLS; http_proxy for plain HTTP (the lower-case
// name only, as curl reads it: HTTP_PROXY can be set by a web server's request headers); none of
// them, or a host exempt by no_proxy (else NO_PROXY): direct.
TProxyChoice ProxyFromEnvironment(const TUrlTarget& target, const std::function<std::string(const char*)>& env);

// The choice for one connection: the setting of Config.INI when it has one (`settingName` names it
// in the log lines): "direct"/"none", or a proxy, which is then used for every host; an empty
// setting leaves it to `system` (the environment or the Windows settings).
TProxyChoice ChooseProxy(std::string_view setting, std::string_view settingName,
                         const std::function<TProxyChoice()>& system);

// Standard Base64 of `bytes` (Proxy-Authorization).
std::string Base64(std::string_view bytes);

// `text` with every occurrence of the proxy's user and password replaced by "***": for error texts
// of libraries that might repeat them.
std::string MaskCredentials(std::string text, const TProxy& proxy);

}  // namespace vantrel
