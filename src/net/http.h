// HTTP client transport: one request at a time, an overall time limit for the
// whole exchange, the answer's body read up to a limit.
//
// Transport defaults on both systems:
//   - proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case,
//     ParseProxy and BypassProxy in proxy.h); loopback hosts never go through a
//     proxy; a proxy's user and password go to it as Basic credentials,
//     and its refusal of them (407, or 401 to CONNECT) is an error that
//     names the variable to fix, never an answer;
//   - TLS verified against the system trust store, with no way to turn it off
//     (on POSIX, SSL_CERT_FILE and SSL_CERT_DIR name other trust anchors, as
//     for every OpenSSL program);
//   - connections reused between requests of one transport;
//   - redirects are not followed: a 3xx answer is returned like any other;
//   - no header beyond Host, Content-Length and those of the request (no user
//     agent, no Accept, no Expect, no compression).
#ifndef QUORIN_NET_HTTP_H_
#define QUORIN_NET_HTTP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/url.h"  // ErrorPrefix words every transport error

namespace quorin::net {

inline constexpr std::chrono::milliseconds kDefaultTimeout =
    std::chrono::seconds(60);

struct Header {
  std::string Name;
  std::string Value;
};

struct Request {
  std::string Method;  // "GET", "POST", ...
  std::string URL;     // absolute http or https URL
  std::vector<Header> Headers;
  std::optional<std::string> Body;  // nullopt: the request has no body
  // Bytes of the answer's body read at most; the rest is dropped with the
  // connection. 0: the body is not read at all.
  size_t ReadLimit = 0;
  // An answer with this status has its body left unread, whatever ReadLimit
  // says (a success whose body nobody wants). 0: none.
  int SkipBodyStatus = 0;
  // A stop request on it ends the exchange at once, in whatever phase, with
  // the error "... context canceled" (the connection is dropped).
  std::stop_token Cancel;
};

struct Response {
  int Status = 0;
  std::string Body;  // at most the request's ReadLimit bytes
  // Why reading the body stopped early (connection lost, time limit), or
  // empty. What was read before stays in Body.
  std::string BodyError;
};

// The seam between the control-plane client and the network. Fails only when
// no answer head arrived (bad URL, connection, TLS, time limit), the proxy
// refused its credentials, or the request was cancelled; once the status is
// known, body read errors end up in Response::BodyError.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> Do(const Request& req) = 0;
};

// The system's transport. `timeout` bounds each request from its start to the
// end of the body read. Requests on one transport are serialised.
std::unique_ptr<Transport> NewTransport(
    std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace quorin::net

#endif  // QUORIN_NET_HTTP_H_
