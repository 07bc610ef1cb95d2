// Which proxy a request goes through: the proxy settings of the environment
// (HTTPS_PROXY, HTTP_PROXY, NO_PROXY in either letter case) and the rules
// that send a host past the proxy. Both transports route by these, so that
// both builds route alike.
#ifndef QUORIN_NET_PROXY_H_
#define QUORIN_NET_PROXY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace quorin::net {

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
  std::string BasicAuth;  // "Basic <base64 of User:Password>" when HasUser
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

#endif  // QUORIN_NET_PROXY_H_
