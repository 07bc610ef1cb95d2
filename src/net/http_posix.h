// The POSIX transport with its connect step handed in: a test or a fuzzer
// plays the server over sockets of its own (socket pairs) instead of
// listening on a port.
#ifndef QUORIN_NET_HTTP_POSIX_H_
#define QUORIN_NET_HTTP_POSIX_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "net/dial_posix.h"
#include "net/http.h"

namespace quorin::net::internal {

// Connects to host:port as ConnectTCP does (dial_posix.h): a connected,
// non-blocking socket, or the reason there is none.
using ConnectFn =
    std::function<Connected(const std::string& host, int port,
                            Deadline deadline, std::stop_token stop)>;

// NewTransport (http.h) connecting through `connect`.
std::unique_ptr<Transport> NewTransportWith(std::chrono::milliseconds timeout,
                                            ConnectFn connect);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_HTTP_POSIX_H_
