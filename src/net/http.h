// HTTP client transport: one request at a time, an overall time limit for the
// whole exchange, the answer's body read up to a limit.
//
// Transport defaults on both systems:
//   - proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case,
//     ParseProxy and BypassProxy below); loopback hosts never go through a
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

// ---- Shared by both implementations -------------------------------------

struct ParsedURL {
  std::string Scheme;    // "http" or "https", lower case
  std::string Host;      // without brackets for IPv6 literals
  int Port = 0;          // explicit or the scheme's default
  std::string Target;    // path and query, "/" when empty; no fragment
  std::string HostPort;  // authority without user information, as written
};

// Checks an absolute http/https URL and splits it. The error texts name the
// method and the URL like every transport error ("Post \"URL\": ..."); a
// URL that names a server without a usable scheme ("127.0.0.1:8080/x",
// "htps://host/x") is told what it must start with.
Result<ParsedURL> ParseURL(std::string_view method, std::string_view url);

// The prefix of every transport error: "Post \"http://...\": ".
std::string ErrorPrefix(std::string_view method, std::string_view url);

// A proxy setting of HTTP_PROXY / HTTPS_PROXY:
//   [http://][user[:password]@]host[:port][/...]
// The scheme is optional (as with every other tool that reads these
// variables) and only http is supported; the port defaults to 80; a path is
// ignored. User and password may be %XX-escaped.
//
// The user information ends at the LAST '@' of the setting, not at the first
// '/': a setting has no path worth an '@', while generated passwords often
// hold '/', '?', '#' or '@', which people do not escape. So
// "http://user:pa/ss@host:9" is user "user", password "pa/ss" and the
// address host:9.
//
// Errors ("proxyconnect tcp: invalid proxy address %q", "proxyconnect tcp:
// unsupported proxy scheme %q") quote the address or scheme alone, never the
// user information, and at most kMaxQuotedBytes of it.
struct ProxySetting {
  std::string Host;  // without brackets
  int Port = 0;
  std::string HostPort;  // JoinHostPort(Host, Port)
  bool HasUser = false;  // the setting carries user information
  std::string User, Password;
};
Result<ProxySetting> ParseProxy(std::string_view value);

// The proxy variables of the environment, read once per transport: each name
// in upper case, else in lower case; a variable set to "" counts as unset.
struct ProxyEnv {
  std::string Http;     // HTTP_PROXY
  std::string Https;    // HTTPS_PROXY
  std::string NoProxy;  // NO_PROXY
  // The names the two proxies were read from ("https_proxy" when only the
  // lower-case one is set), so that an error names the setting to fix. On
  // Windows, where letter case tells no variables apart, the upper-case one.
  std::string HttpName = "HTTP_PROXY";
  std::string HttpsName = "HTTPS_PROXY";

  // The proxy that a request to `url` goes through, or "" for a direct
  // connection (BypassProxy below).
  const std::string& For(const ParsedURL& url) const;
  // The name of the variable that For(url) reads.
  const std::string& NameFor(const ParsedURL& url) const;
};
ProxyEnv ReadProxyEnv();

// Whether a request to `host` (a name, or an IP literal with or without
// brackets) and `port` must bypass the proxy. Host and entries compare in
// ASCII lower case and without one trailing dot.
//   - This machine never goes through a proxy: "localhost" and every
//     spelling of 127.0.0.0/8 and ::1 ("127.1", "0x7f.0.0.1",
//     "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1").
//   - NO_PROXY is a comma-separated list; blanks around an entry are
//     ignored. "*" bypasses every host.
//   - A name entry ("example.com", ".example.com", "*.example.com") covers
//     the name and every name below it, at a dot boundary only.
//   - An IP entry matches the same address however it is spelled; a CIDR
//     entry ("10.0.0.0/8", "fd00::/8") every address in it. IP and CIDR
//     entries match IP hosts only, and name entries names only, so "0.0.1"
//     does not cover 10.0.0.1.
//   - An entry may end in ":port" ("example.com:8080", "[::1]:80"); then the
//     port must match too. A bare IPv6 literal has no port.
bool BypassProxy(std::string_view no_proxy, std::string_view host, int port);

}  // namespace quorin::net

#endif  // QUORIN_NET_HTTP_H_
