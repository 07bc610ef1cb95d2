// Address syntax shared by both dialers.
#include <charconv>

#include "net/dial.h"

namespace quorin::net {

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
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return bad("unexpected '[' or ']' in address");
    }
  } else {
    if (host.find(':') != std::string_view::npos) {
      return bad("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return bad("unexpected '[' or ']' in address");
    }
  }
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      n < 0 || n > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(host), n};
}

}  // namespace quorin::net
