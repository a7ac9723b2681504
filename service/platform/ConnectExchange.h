// The texts of an HTTP CONNECT exchange with a proxy: the request that asks for a tunnel to the
// platform, and the reading of the proxy's answer head (status line and headers) as it arrives.
// The answer comes from the network: its size is bounded and anything malformed is refused. Plain
// functions; any thread. ProxyTunnel.h runs the exchange on a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/platform/ProxySetting.h"

namespace vantrel {

// The most bytes of a proxy's answer head read; an answer whose head does not end within them fails.
inline constexpr std::size_t kMaxProxyAnswerBytes = 8192;

// "CONNECT host:port HTTP/1.1" with Host (IPv6 in brackets) and, when the proxy has credentials,
// Proxy-Authorization: Basic. Nothing when the host or port would not make a clean request line
// (spaces, control characters).
std::optional<std::string> ConnectRequest(std::string_view host, std::string_view port, const TProxy& proxy);

struct TProxyAnswer {
  enum class TState { incomplete, complete, malformed };
  TState state = TState::incomplete;
  int status = 0;           // complete: the status code
  std::string reason;       // complete: the reason phrase, printable ASCII only, at most 120 characters
  std::size_t headSize = 0; // complete: bytes of the head, its empty line included
  std::string error;        // malformed: what is wrong
};

// Reads the answer's head from the bytes received so far: incomplete until its empty line has
// arrived (the caller stops at kMaxProxyAnswerBytes), malformed when the status line is not
// "HTTP/1.x NNN reason" or the head passes kMaxProxyAnswerBytes.
TProxyAnswer ParseProxyAnswer(std::string_view received);

}  // namespace vantrel
