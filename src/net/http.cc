// URL checks, error wording and proxy bypass rules shared by the POSIX and
// WinHTTP transports, so that both builds fail and route alike.
#include "net/http.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url_lex.h"
#include "net/dial.h"
#include "net/http_internal.h"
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

bool validPort(std::string_view digits, int* port) {
  if (digits.empty() || digits.size() > 5) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

// The URL as errors show it: a password in the user information is hidden.
// A password holding '/' ends the authority early ("http://u:pa/ss@h" reads
// as host "u" and port "pa"); when the port so read is not a number, the
// text up to the last '@' is taken for user information as well, so that an
// error never shows it.
std::string redact(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view after = url.substr(sep + 3);
  AuthorityParts a = LexAuthority(after);
  if (!a.HasUserInfo) {
    std::string_view port = LexHostPort(a.HostPort).Port;
    if (port.find_first_not_of("0123456789") == std::string_view::npos) {
      return std::string(url);
    }
    a = LexAuthority(after, UserInfoRule::kLastAt);
  }
  size_t colon = a.UserInfo.find(':');
  if (!a.HasUserInfo || colon == std::string_view::npos) {
    return std::string(url);
  }
  const size_t pass_start = sep + 3 + colon + 1;
  const size_t at = sep + 3 + a.UserInfo.size();
  return std::string(url.substr(0, pass_start)) + "xxxxx" +
         std::string(url.substr(at));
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

bool isLoopback(std::string_view host) {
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
    if (!validPort(hp.Port, &want) || want != port) return false;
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

std::string ErrorPrefix(std::string_view method, std::string_view url) {
  // "POST" -> "Post", the wording of the operation in every transport error.
  std::string op;
  if (!method.empty()) {
    op += method[0];
    op += AsciiLower(method.substr(1));
  }
  return op + " " + QuoteExcerpt(redact(url)) + ": ";
}

Result<ParsedURL> ParseURL(std::string_view method, std::string_view url) {
  const std::string prefix = ErrorPrefix(method, url);
  const std::string parse_prefix = "parse " + QuoteExcerpt(redact(url)) + ": ";
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return Fail(parse_prefix + "invalid character in URL");
    }
  }
  const URLParts parts = LexURL(url);
  if (parts.Scheme.empty() || !parts.HasAuthority) {
    // "/api/v1/agent/enroll" after a blank base URL, "example.com/x", ...
    size_t colon = url.find(':');
    std::string_view word;
    if (colon != std::string_view::npos && colon < url.find('/')) {
      word = url.substr(0, colon);
    }
    std::string w = AsciiLower(word);
    if (w == "http" || w == "https") {
      return Fail(prefix + "no host in request URL");
    }
    // A bare path is what a blank server URL leaves: nothing was named, so
    // there is no scheme to correct.
    std::string text =
        prefix + "unsupported protocol scheme " + QuoteExcerpt(w);
    if (!url.starts_with('/')) text += internal::kSchemeHint;
    return Fail(text);
  }
  ParsedURL out;
  out.Scheme = AsciiLower(parts.Scheme);
  if (out.Scheme != "http" && out.Scheme != "https") {
    return Fail(prefix + "unsupported protocol scheme " +
                QuoteExcerpt(out.Scheme) + std::string(internal::kSchemeHint));
  }
  if (parts.Authority.HasUserInfo) {
    // Credentials in the URL would become an Authorization header the caller
    // never set; refuse them rather than send them.
    return Fail(prefix + "user information in URL is not supported");
  }
  out.HostPort = std::string(parts.Authority.HostPort);
  const HostPortParts hp = LexHostPort(parts.Authority.HostPort);
  auto bad_port = [&] {
    return Fail(parse_prefix + "invalid port " + QuoteExcerpt(hp.Tail) +
                " after host");
  };
  switch (hp.Fault) {
    case HostPortFault::kMissingBracket:
      return Fail(parse_prefix + "missing ']' in host");
    case HostPortFault::kTextAfterBracket:
    case HostPortFault::kTooManyColons:
      return bad_port();
    case HostPortFault::kNone:
      break;
  }
  if (!hp.Port.empty()) {
    if (!validPort(hp.Port, &out.Port)) return bad_port();
  } else {
    out.Port = out.Scheme == "https" ? 443 : 80;
  }
  if (hp.Host.empty()) return Fail(prefix + "no host in request URL");
  out.Host = std::string(hp.Host);
  std::string_view target = parts.Rest.substr(0, parts.Rest.find('#'));
  if (target.empty() || target[0] == '?') out.Target = "/";
  out.Target += target;
  return out;
}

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
  if (!hp.Port.empty() && !validPort(hp.Port, &out.Port)) return bad();
  out.HostPort = JoinHostPort(out.Host, std::to_string(out.Port));
  if (auth.HasUserInfo) {
    out.HasUser = true;
    size_t colon = auth.UserInfo.find(':');
    out.User = percentDecode(auth.UserInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      out.Password = percentDecode(auth.UserInfo.substr(colon + 1));
    }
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
  if (isLoopback(h)) return true;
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

namespace internal {

std::string TimeLimitText(std::chrono::milliseconds limit,
                          std::string_view during) {
  const auto ms = limit.count();
  std::string text = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s"
                                    : std::to_string(ms) + "ms";
  return "time limit of " + text + " exceeded while " + std::string(during);
}

bool MayExpectHttps(const ParsedURL& url, bool via_proxy) {
  return !via_proxy && url.Scheme == "http";
}

bool IsProxyAuthRefusal(int status, bool to_connect) {
  return status == 407 || (to_connect && status == 401);
}

std::string ProxyRefusedText(int status, std::string_view variable) {
  return "the proxy refused the request (" + std::to_string(status) +
         "): check the user and password in " + std::string(variable);
}

}  // namespace internal

}  // namespace quorin::net
