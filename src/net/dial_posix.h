// The POSIX dialer's connect step, kept open for the HTTP transport: it needs
// the connected socket itself and words its failures its own way.
#ifndef QUORIN_NET_DIAL_POSIX_H_
#define QUORIN_NET_DIAL_POSIX_H_

#include <stop_token>
#include <string>
#include <vector>

#include "net/dial_internal.h"
#include "net/resolve.h"

namespace quorin::net::internal {

struct Connected {
  int fd = -1;  // connected, non-blocking, close-on-exec; -1 on failure
  bool lookup_failed = false;  // the name did not resolve
  bool timed_out = false;      // the deadline passed (lookup or connect)
  bool canceled = false;       // `stop` was requested first
  int sys_errno = 0;           // errno of the failed connect, 0 if none
  std::string detail;  // "connect: connection refused", "no such host", ...
  std::string addr;    // the first address that failed: "127.0.0.1:80"
};

// Resolves `host` (bounded by `deadline`) and connects to its addresses in
// turn until one answers, each within its share of the time left
// (AttemptDeadline). A stop request ends it early (`canceled`).
Connected ConnectTCP(const std::string& host, int port, Deadline deadline,
                     std::stop_token stop = {});

// The connect step of ConnectTCP, on addresses already looked up.
Connected ConnectAddrs(const std::vector<SockAddr>& addrs, Deadline deadline,
                       std::stop_token stop = {});

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_DIAL_POSIX_H_
