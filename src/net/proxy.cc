#include "net/proxy.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url_lex.h"
#include "net/host_port.h"
#include "net/http_wire.h"
#include "net/ip.h"
#include "platform/env.h"

namespace quorin::net {
namespace {

// %XX escapes decoded (proxy user names and passwords); anything else,
// malformed escapes included, is kept as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
        HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 +
                               HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A host as the proxy rules compare it: lower case, without brackets and
// without one trailing dot ("localhost." is "localhost").
std::string canonicalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return AsciiLower(host);
}

// Whether the host text names this machine: "localhost" or a loopback IP.
bool isLoopbackName(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = ParseIP(host);
  return ip && IsLoopback(*ip);
}

// Whether one NO_PROXY entry (trimmed, lower case) covers the host.
bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<IPAddr>& host_ip, int port) {
  if (entry.find('/') != std::string_view::npos) {
    auto net = ParseCIDR(entry);
    return net && host_ip && net->Contains(*host_ip);
  }
  // A bare IPv6 literal has colons but no port.
  if (auto ip = ParseIP(entry);
      ip && entry.find(':') != std::string_view::npos) {
    return host_ip && *host_ip == *ip;
  }
  const HostPortParts hp = LexHostPort(entry);
  if (hp.Fault != HostPortFault::kNone) return false;
  if (hp.HasPort) {
    int want = 0;
    if (!ParsePortNumber(hp.Port, &want) || want != port) return false;
  }
  std::string_view name = hp.Host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (auto ip = ParseIP(name)) return host_ip && *host_ip == *ip;
  if (host_ip) return false;  // names never match an address
  // "example.com", ".example.com" and "*.example.com" all cover the domain
  // and the names below it, at a dot boundary.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

Result<ProxySetting> ParseProxy(std::string_view value) {
  URLParts parts = LexURL(value, UserInfoRule::kLastAt);
  AuthorityParts auth;
  if (!parts.Scheme.empty() && parts.HasAuthority) {
    std::string scheme = AsciiLower(parts.Scheme);
    if (scheme != "http") {
      return Fail("proxyconnect tcp: unsupported proxy scheme " +
                  QuoteExcerpt(scheme));
    }
    auth = parts.Authority;
  } else {
    auth = LexAuthority(value, UserInfoRule::kLastAt);  // "host:port"
  }
  // The address alone is quoted: the user information may hold a password.
  auto bad = [&] {
    return Fail("proxyconnect tcp: invalid proxy address " +
                QuoteExcerpt(auth.HostPort));
  };
  const HostPortParts hp = LexHostPort(auth.HostPort);
  if (hp.Fault != HostPortFault::kNone || hp.Host.empty()) return bad();
  for (char c : hp.Host) {
    // Names and literals only: WinHTTP reads ';', '=' and blanks in a proxy
    // setting as separators of a list.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
              (hp.Bracketed && (c == ':' || c == '%'));
    if (!ok) return bad();
  }
  ProxySetting out;
  out.Host = std::string(hp.Host);
  out.Port = 80;  // an http proxy listens on the http port by default
  if (!hp.Port.empty() && !ParsePortNumber(hp.Port, &out.Port)) return bad();
  out.HostPort = JoinHostPort(out.Host, std::to_string(out.Port));
  if (auth.HasUserInfo) {
    out.HasUser = true;
    size_t colon = auth.UserInfo.find(':');
    out.User = percentDecode(auth.UserInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      out.Password = percentDecode(auth.UserInfo.substr(colon + 1));
    }
    out.BasicAuth = "Basic " + wire::Base64(out.User + ":" + out.Password);
  }
  return out;
}

ProxyEnv ReadProxyEnv() {
  // The value and the name it came from: upper case first.
  auto either = [](std::string upper, std::string lower, std::string* name) {
    std::string v = env::Get(upper).value_or("");
    *name = std::move(upper);
    if (!v.empty()) return v;
    v = env::Get(lower).value_or("");
    if (!v.empty()) *name = std::move(lower);
    return v;
  };
  ProxyEnv out;
  std::string unused;
  out.Http = either("HTTP_PROXY", "http_proxy", &out.HttpName);
  out.Https = either("HTTPS_PROXY", "https_proxy", &out.HttpsName);
  out.NoProxy = either("NO_PROXY", "no_proxy", &unused);
  return out;
}

const std::string& ProxyEnv::For(const ParsedURL& url) const {
  static const std::string kDirect;
  const std::string& proxy = url.Scheme == "https" ? Https : Http;
  if (proxy.empty() || BypassProxy(NoProxy, url.Host, url.Port)) return kDirect;
  return proxy;
}

const std::string& ProxyEnv::NameFor(const ParsedURL& url) const {
  return url.Scheme == "https" ? HttpsName : HttpName;
}

bool BypassProxy(std::string_view no_proxy, std::string_view host, int port) {
  const std::string h = canonicalHost(host);
  if (isLoopbackName(h)) return true;
  const std::optional<IPAddr> ip = ParseIP(h);
  const std::string list = AsciiLower(no_proxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = TrimSpace(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size()
                                                       : comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, h, ip, port)) return true;
  }
  return false;
}

}  // namespace quorin::net
