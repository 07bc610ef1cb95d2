// The POSIX transport's connect step, and the transport with that step handed
// in: a test or a fuzzer plays the server over sockets of its own (socket
// pairs) instead of listening on a port.
#ifndef QUORIN_NET_HTTP_POSIX_H_
#define QUORIN_NET_HTTP_POSIX_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "net/deadline.h"
#include "net/http.h"
#include "net/sock_addr.h"

namespace quorin::net::internal {

struct Connected {
  int Fd = -1;  // connected, non-blocking, close-on-exec; -1 on failure
  bool LookupFailed = false;  // the name did not resolve
  bool TimedOut = false;      // the deadline passed (lookup or connect)
  bool Canceled = false;      // `stop` was requested first
  int SysErrno = 0;           // errno of the failed connect, 0 if none
  std::string Detail;  // "connect: connection refused", "no such host", ...
};

// Resolves `host` (bounded by `deadline`) and connects to its addresses in
// turn until one answers, each within its share of the time left
// (AttemptDeadline). A stop request ends it early (`Canceled`).
Connected ConnectTCP(const std::string& host, int port, Deadline deadline,
                     std::stop_token stop = {});

// The connect step of ConnectTCP, on addresses already looked up: one
// Connector that hands the connected socket over.
Connected ConnectAddrs(const std::vector<SockAddr>& addrs, Deadline deadline,
                       std::stop_token stop = {});

// Connects to host:port as ConnectTCP does.
using ConnectFn =
    std::function<Connected(const std::string& host, int port,
                            Deadline deadline, std::stop_token stop)>;

// NewTransport (http.h) connecting through `connect`.
std::unique_ptr<Transport> NewTransportWith(std::chrono::milliseconds timeout,
                                            ConnectFn connect);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_HTTP_POSIX_H_
