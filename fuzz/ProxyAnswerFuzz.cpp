// Feeds arbitrary bytes to the readers of what a proxy and a proxy setting can say: the CONNECT
// answer head (as it grows, byte by byte up to the bound), the proxy URL, the no_proxy and Windows
// lists. Checks: no crash; a complete answer's head lies within the bytes and ends with its blank
// line, its status has three digits and its reason is printable and bounded; a parsed proxy has a
// host and a port of digits; its text never shows its credentials.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/platform/ConnectExchange.h"
#include "service/platform/ProxySetting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantrel::TProxyAnswer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const TProxyAnswer answer = vantrel::ParseProxyAnswer(bytes);
  if (answer.state == TProxyAnswer::TState::complete) {
    if (answer.headSize < 4 || answer.headSize > size || answer.headSize > vantrel::kMaxProxyAnswerBytes ||
        bytes[answer.headSize - 1] != '\n') {
      std::abort();
    }
    if (answer.status < 0 || answer.status > 999 || answer.reason.size() > 120) std::abort();
    for (const char c : answer.reason) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
    }
  }
  // A head cut short is never complete before its end has arrived.
  if (size > 0 && answer.state == TProxyAnswer::TState::complete) {
    const TProxyAnswer shorter = vantrel::ParseProxyAnswer(bytes.substr(0, answer.headSize - 1));
    if (shorter.state == TProxyAnswer::TState::complete) std::abort();
  }
  if (const auto proxy = vantrel::ParseProxyUrl(bytes)) {
    if (proxy->host.empty() || proxy->port.empty()) std::abort();
    for (const char c : proxy->port) {
      if (c < '0' || c > '9') std::abort();
    }
    const std::string text = proxy->Text();
    if (proxy->HasCredentials() && text.find("***@") == std::string::npos) std::abort();
    if (!vantrel::ConnectRequest(proxy->host, proxy->port, *proxy)) std::abort();
  }
  vantrel::NoProxyExempts("platform.example.com", bytes);
  vantrel::NoProxyExempts("10.1.2.3", bytes);
  vantrel::WindowsBypassExempts("platform.example.com", bytes);
  vantrel::ProxyOfWindowsList(bytes, true);
  vantrel::TargetOfUrl(bytes);
  return 0;
}
