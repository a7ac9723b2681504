/*
 * Finds where a request head ends and then splits its request line into method and path.
 * RequestHeadEnd runs on the bytes gathered so far, and ParseRequestHead expects the complete head
 * cut at that position; header fields are not looked at.
 */
#include "service/metrics/RequestHead.h"

namespace vantrel {

std::size_t RequestHeadEnd(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");  // tolerated, as most servers do
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  // The earlier blank line wins. In "GET / HTTP/1.1\r\n\r\n" the match is at 14, so the head ends
  // at 18.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

std::optional<TRequestHead> ParseRequestHead(std::string_view head) {
  const std::size_t lineEnd = head.find('\n');
  std::string_view line = head.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // A third space in the line stays inside `version`, so such a line is refused here.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  for (const char c : method) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  for (const char c : target) {
    // The cast keeps bytes above 0x7F from comparing as negative where char is signed; they are
    // let through.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  // "/metrics?x=1" becomes "/metrics", so a query does not affect the endpoint's path comparison.
  if (const std::size_t query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
  return TRequestHead{std::string(method), std::string(target)};
}

}  // namespace vantrel
