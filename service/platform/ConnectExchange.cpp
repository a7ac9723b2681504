#include "service/platform/ConnectExchange.h"

#include <algorithm>

#include <fmt/format.h>

namespace vantrel {

namespace {

constexpr std::size_t kMaxReason = 120;

bool CleanToken(std::string_view text) {
  return !text.empty() && text.size() <= 1024 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '/'; });
}

TProxyAnswer Malformed(std::string error) {
  TProxyAnswer answer;
  answer.state = TProxyAnswer::TState::malformed;
  answer.error = std::move(error);
  return answer;
}

}  // namespace

std::optional<std::string> ConnectRequest(std::string_view host, std::string_view port, const TProxy& proxy) {
  if (!CleanToken(host) || !CleanToken(port) || host.find('@') != std::string_view::npos) return std::nullopt;
  const std::string authority =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.HasCredentials()) {
    request += fmt::format("Proxy-Authorization: Basic {}\r\n", Base64(proxy.user + ":" + proxy.password));
  }
  request += "\r\n";
  return request;
}

TProxyAnswer ParseProxyAnswer(std::string_view received) {
  // The status line first: a proxy that answers something else is refused at once, without
  // waiting for a head that will never end.
  const auto lineEnd = received.find('\n');
  const std::string_view firstLine = received.substr(0, lineEnd);
  constexpr std::string_view kVersion = "HTTP/1.";
  const std::size_t known = std::min(firstLine.size(), kVersion.size());
  if (firstLine.substr(0, known) != kVersion.substr(0, known)) {
    return Malformed("the proxy's answer is not HTTP");
  }
  if (lineEnd == std::string_view::npos) {
    if (received.size() >= kMaxProxyAnswerBytes) {
      return Malformed(fmt::format("the proxy's status line is longer than {} bytes", kMaxProxyAnswerBytes));
    }
    return {};
  }
  std::string_view line = firstLine;
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "HTTP/1.x NNN[ reason]"
  if (line.size() < 12 || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
      !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > 12 && line[12] != ' ')) {
    return Malformed("the proxy's status line is not well formed");
  }
  // The head ends with an empty line (CRLF CRLF, or bare LFs from a careless proxy).
  std::size_t headSize = 0;
  for (std::size_t at = lineEnd; at != std::string_view::npos; at = received.find('\n', at + 1)) {
    const std::string_view after = received.substr(at + 1);
    if (after.starts_with("\r\n")) {
      headSize = at + 3;
      break;
    }
    if (after.starts_with("\n")) {
      headSize = at + 2;
      break;
    }
  }
  if (headSize == 0 || headSize > kMaxProxyAnswerBytes) {
    if (received.size() >= kMaxProxyAnswerBytes || headSize > kMaxProxyAnswerBytes) {
      return Malformed(fmt::format("the proxy's answer head is longer than {} bytes", kMaxProxyAnswerBytes));
    }
    return {};
  }
  TProxyAnswer answer;
  answer.state = TProxyAnswer::TState::complete;
  answer.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  answer.headSize = headSize;
  for (char c : line.size() > 13 ? line.substr(13) : std::string_view{}) {
    if (answer.reason.size() == kMaxReason) break;
    answer.reason += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
  }
  return answer;
}

}  // namespace vantrel
