// Address syntax shared by both dialers.
#include "net/dial.h"

#include <charconv>

#include "base/url_lex.h"

namespace quorin::net {

// Any colon in the host is taken as IPv6 and bracketed: ("::1", "80") gives "[::1]:80", while
// ("example.com", "80") gives "example.com:80" and an empty host gives ":80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  out.append(port);
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why));
  };
  const HostPortParts hp = LexHostPort(address);
  switch (hp.Fault) {
    case HostPortFault::kMissingBracket:
      return bad("missing ']' in address");
    case HostPortFault::kTooManyColons:
      return bad("too many colons in address");
    case HostPortFault::kTextAfterBracket:
      return bad("missing port in address");
    case HostPortFault::kNone:
      break;
  }
  // A host alone, as in "host", lexes without fault but has no port.
  if (!hp.HasPort) return bad("missing port in address");
  if (hp.Host.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected '[' or ']' in address");
  }
  int n = -1;
  std::string_view port = hp.Port;
  // from_chars accepts a leading minus, so "-1" parses and is caught by n < 0; "http" sets ec,
  // "80x" leaves end short of the string's end, and "65536" parses but fails the range check.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      n < 0 || n > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(hp.Host), n};
}

}  // namespace quorin::net
