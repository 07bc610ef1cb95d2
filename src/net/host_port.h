// How a host and a port are written together in addresses and messages.
#ifndef QUORIN_NET_HOST_PORT_H_
#define QUORIN_NET_HOST_PORT_H_

#include <string>
#include <string_view>

namespace quorin::net {

// "host:port", or "[host]:port" when the host contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorin::net

#endif  // QUORIN_NET_HOST_PORT_H_
