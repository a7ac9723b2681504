#include "service/platform/ProxySetting.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace vantrel {

namespace {

constexpr std::size_t kMaxProxyText = 2048;  // a setting or variable longer than this is refused

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The entries of a list separated by any of `separators` (empty entries left out).
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto at = text.find_first_of(separators);
    const std::string_view entry = Trim(text.substr(0, at));
    if (!entry.empty()) out.push_back(entry);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// `text` with the user information of its authority replaced by "***": how a setting that cannot
// be used is shown.
std::string MaskedSetting(std::string_view text) {
  std::size_t start = 0;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  const auto end = text.find_first_of("/?#", start);
  const auto authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// A port in digits, 1..65535.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::optional<boost::asio::ip::address> AddressOf(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The bytes of an address, IPv4 as 4 and IPv6 as 16.
std::vector<unsigned char> BytesOf(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether `host` lies in the network "address/bits".
bool InNetwork(const boost::asio::ip::address& host, std::string_view network) {
  const auto slash = network.find('/');
  const auto base = AddressOf(Trim(network.substr(0, slash)));
  const std::string_view bitsText = network.substr(slash + 1);
  if (!base || base->is_v4() != host.is_v4() || bitsText.empty() || bitsText.size() > 3) return false;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  const auto a = BytesOf(host);
  const auto b = BytesOf(*base);
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    const unsigned mask = 0x80U >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}

// The host as the exemption lists compare it: lower case, without brackets or a final dot.
std::string HostForMatching(std::string_view host) {
  host = Trim(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return Lower(host);
}

// `text` against `pattern`, where "*" stands for any run of characters (both in lower case).
bool GlobMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string TProxy::Authority() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string TProxy::Text() const {
  return HasCredentials() ? fmt::format("http://***@{}", Authority()) : fmt::format("http://{}", Authority());
}

std::string TProxyChoice::Describe() const {
  switch (kind) {
    case TKind::direct:
      return fmt::format("direct ({})", source);
    case TKind::proxy:
      return fmt::format("{} ({})", proxy.Text(), source);
    case TKind::invalid:
      break;
  }
  return error;
}

std::optional<TUrlTarget> TargetOfUrl(std::string_view url) {
  TUrlTarget target;
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string name = Lower(url.substr(0, scheme));
  std::string defaultPort;
  if (name == "https" || name == "wss") {
    target.tls = true;
    defaultPort = "443";
  } else if (name == "http" || name == "ws") {
    defaultPort = "80";
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(":")) return std::nullopt;
    target.port = authority.empty() ? "" : std::string(authority.substr(1));
  } else {
    const auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    target.port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  }
  if (target.port.empty()) target.port = defaultPort;
  if (target.host.empty()) return std::nullopt;
  return target;
}

bool IsDirectSetting(std::string_view setting) {
  const std::string text = Lower(Trim(setting));
  return text == "direct" || text == "none";
}

std::optional<TProxy> ParseProxyUrl(std::string_view text, std::string* why) {
  const auto fail = [&](std::string reason) -> std::optional<TProxy> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  text = Trim(text);
  if (text.empty()) return fail("no proxy named");
  if (text.size() > kMaxProxyText) return fail(fmt::format("a proxy's text longer than {} bytes", kMaxProxyText));
  const std::string shown = MaskedSetting(text);
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x21 || c > 0x7e; })) {
    return fail(fmt::format("not a proxy URL: {}", MaskedSetting(std::string(text.substr(0, 64)))));
  }
  std::string_view rest = text;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (Lower(rest.substr(0, scheme)) != "http") {
      return fail(fmt::format("only http:// proxies can be used, not {}", shown));
    }
    rest.remove_prefix(scheme + 3);
  }
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) return fail(fmt::format("a proxy URL has no path: {}", shown));
    rest = rest.substr(0, slash);
  }
  TProxy proxy;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const auto colon = info.find(':');
    if (!PercentDecode(info.substr(0, colon), proxy.user) ||
        (colon != std::string_view::npos && !PercentDecode(info.substr(colon + 1), proxy.password))) {
      return fail(fmt::format("the proxy's credentials are not well formed: {}", shown));
    }
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("not a proxy URL: {}", shown));
    proxy.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return fail(fmt::format("not a proxy URL: {}", shown));
    if (!rest.empty()) port = rest.substr(1);
    const auto address = AddressOf(proxy.host);
    if (!address || !address->is_v6()) return fail(fmt::format("not an IPv6 address: {}", shown));
  } else {
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
      return fail(fmt::format("an IPv6 proxy address goes in brackets: {}", shown));
    }
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return fail(fmt::format("the proxy's port is missing: {}", shown));
    }
    if (proxy.host.empty() || !std::all_of(proxy.host.begin(), proxy.host.end(), IsNameChar)) {
      return fail(fmt::format("not a proxy host: {}", shown));
    }
  }
  if (port.empty()) port = "80";
  if (!IsPort(port)) return fail(fmt::format("not a port: {}", shown));
  proxy.port = std::string(port);
  return proxy;
}

bool NoProxyExempts(std::string_view hostText, std::string_view noProxy) {
  const std::string host = HostForMatching(hostText);
  if (host.empty()) return false;
  const auto hostAddress = AddressOf(host);
  for (std::string_view entry : Split(noProxy.substr(0, kMaxProxyText), ", \t")) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (hostAddress && InNetwork(*hostAddress, entry)) return true;
      continue;
    }
    std::string_view name = entry;
    if (name.starts_with("[")) {  // [ipv6]:port
      const auto close = name.find(']');
      name = close == std::string_view::npos ? name.substr(1) : name.substr(1, close - 1);
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
      name = name.substr(0, name.find(':'));  // name:port
    }
    if (name.starts_with("*.")) name.remove_prefix(2);
    while (name.starts_with(".")) name.remove_prefix(1);
    const std::string wanted = HostForMatching(name);
    if (wanted.empty()) continue;
    if (hostAddress) {
      const auto entryAddress = AddressOf(wanted);
      if (entryAddress && *entryAddress == *hostAddress) return true;
      continue;
    }
    if (host == wanted) return true;
    if (host.size() > wanted.size() && host.ends_with(wanted) && host[host.size() - wanted.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool WindowsBypassExempts(std::string_view hostText, std::string_view bypass) {
  const std::string host = HostForMatching(hostText);
  if (host.empty()) return false;
  for (std::string_view entry : Split(bypass.substr(0, kMaxProxyText), ";, \t\r\n")) {
    std::string pattern = Lower(entry);
    if (pattern == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (const auto scheme = pattern.find("://"); scheme != std::string::npos) pattern.erase(0, scheme + 3);
    if (pattern.starts_with("[")) {
      const auto close = pattern.find(']');
      pattern = close == std::string::npos ? pattern.substr(1) : pattern.substr(1, close - 1);
    } else if (std::count(pattern.begin(), pattern.end(), ':') == 1) {
      pattern.erase(pattern.find(':'));
    }
    if (!pattern.empty() && GlobMatches(pattern, host)) return true;
  }
  return false;
}

std::string ProxyOfWindowsList(std::string_view list, bool tls) {
  std::string generic;
  for (std::string_view entry : Split(list.substr(0, kMaxProxyText), "; \t\r\n")) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (generic.empty()) generic = std::string(entry);
      continue;
    }
    if (Lower(Trim(entry.substr(0, equals))) == (tls ? "https" : "http")) {
      return std::string(Trim(entry.substr(equals + 1)));
    }
  }
  return generic;
}

TProxyChoice ProxyFromEnvironment(const TUrlTarget& target, const std::function<std::string(const char*)>& env) {
  std::string name = target.tls ? "https_proxy" : "http_proxy";
  std::string value = env(name.c_str());
  if (value.empty() && target.tls) {
    name = "HTTPS_PROXY";
    value = env(name.c_str());
  }
  if (Trim(value).empty()) return TProxyChoice::Direct("no proxy in the environment");
  std::string exemptName = "no_proxy";
  std::string exempt = env("no_proxy");
  if (exempt.empty()) {
    exemptName = "NO_PROXY";
    exempt = env("NO_PROXY");
  }
  if (!exempt.empty() && NoProxyExempts(target.host, exempt)) return TProxyChoice::Direct(exemptName);
  std::string why;
  auto proxy = ParseProxyUrl(value, &why);
  if (!proxy) return TProxyChoice::Invalid(name, fmt::format("{}: {}", name, why));
  return TProxyChoice::Via(std::move(*proxy), name);
}

TProxyChoice ChooseProxy(std::string_view setting, std::string_view settingName,
                         const std::function<TProxyChoice()>& system) {
  if (Trim(setting).empty()) return system();
  if (IsDirectSetting(setting)) return TProxyChoice::Direct(std::string(settingName));
  std::string why;
  auto proxy = ParseProxyUrl(setting, &why);
  if (!proxy) return TProxyChoice::Invalid(std::string(settingName), fmt::format("{}: {}", settingName, why));
  return TProxyChoice::Via(std::move(*proxy), std::string(settingName));
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string MaskCredentials(std::string text, const TProxy& proxy) {
  for (const std::string* secret : {&proxy.password, &proxy.user}) {
    if (secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

}  // namespace vantrel
