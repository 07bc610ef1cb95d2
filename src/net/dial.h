// TCP reachability: connect to a host and port within a time limit that also
// covers name resolution, then close the connection at once without sending
// or reading anything. Used to tell whether a local service is listening.
#ifndef QUORIN_NET_DIAL_H_
#define QUORIN_NET_DIAL_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::net {

// Connects to `address` ("host:port", "[v6-literal]:port") and closes the
// connection. Errors read like
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "dial tcp 10.0.0.1:80: i/o timeout"
//   "dial tcp: lookup nosuch.invalid: no such host"
// with the platform's own words for the connect failure. This is one probe of
// the engine behind ProbeTCP (probe.h), which words its messages the same way.
Status DialTCP(std::string_view address, std::chrono::milliseconds timeout);

// A host and a numeric port taken apart.
struct HostPort {
  std::string Host;  // without brackets
  int Port = 0;
};

// "host:port", or "[host]:port" when the host contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" or "[host]:port". The port must be decimal, 0..65535.
// Errors read like "address foo: missing port in address".
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace quorin::net

#endif  // QUORIN_NET_DIAL_H_
