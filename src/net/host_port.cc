/*
 * Joins a host and a port with a colon, and brackets any host that contains a colon so the port
 * stays separable.
 */
#include "net/host_port.h"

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

}  // namespace quorin::net
