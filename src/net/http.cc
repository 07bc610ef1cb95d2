// URL checks, error wording and proxy bypass rules shared by the POSIX and
// WinHTTP transports, so that both builds fail and route alike.
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/env.h"
#include "net/http_internal.h"

namespace quorin::net {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The URL as errors show it: a password in the user information is hidden.
std::string redact(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view auth = url.substr(auth_start, auth_end - auth_start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = auth.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_start + at);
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

bool isLoopback(std::string_view host) {
  std::string h = lowerASCII(host);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view part(h.data() + i, j - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

std::string ErrorPrefix(std::string_view method, std::string_view url) {
  // "POST" -> "Post", the wording of the operation in every transport error.
  std::string op;
  if (!method.empty()) {
    op += method[0];
    op += lowerASCII(method.substr(1));
  }
  return op + " " + Quote(redact(url)) + ": ";
}

Result<ParsedURL> ParseURL(std::string_view method, std::string_view url) {
  const std::string prefix = ErrorPrefix(method, url);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return Fail("parse " + Quote(redact(url)) + ": invalid character in URL");
    }
  }
  ParsedURL out;
  size_t scheme_end = url.find("://");
  std::string_view scheme;
  if (scheme_end != std::string_view::npos) {
    scheme = url.substr(0, scheme_end);
    bool ok =
        !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' &&
          c != '-' && c != '.') {
        ok = false;
      }
    }
    if (!ok) scheme = {};
  }
  if (scheme.empty()) {
    // "/api/v1/agent/enroll" after a blank base URL, "example.com/x", ...
    size_t colon = url.find(':');
    size_t slash = url.find('/');
    std::string_view word;
    if (colon != std::string_view::npos && colon < slash) {
      word = url.substr(0, colon);
    }
    std::string w = lowerASCII(word);
    if (w == "http" || w == "https") {
      return Fail(prefix + "no host in request URL");
    }
    return Fail(prefix + "unsupported protocol scheme " + Quote(w));
  }
  out.Scheme = lowerASCII(scheme);
  if (out.Scheme != "http" && out.Scheme != "https") {
    return Fail(prefix + "unsupported protocol scheme " + Quote(out.Scheme));
  }
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Credentials in the URL would become an Authorization header the caller
    // never set; refuse them rather than send them.
    return Fail(prefix + "user information in URL is not supported");
  }
  out.HostPort = std::string(authority);
  const std::string parse_prefix = "parse " + Quote(redact(url)) + ": ";
  auto bad_port = [&](std::string_view text) {
    return Fail(parse_prefix + "invalid port " + Quote(text) + " after host");
  };
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return Fail(parse_prefix + "missing ']' in host");
    }
    std::string_view rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return bad_port(rest);
      }
      port = rest.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (host.find(':') != std::string_view::npos) {
        return bad_port(authority.substr(colon));
      }
    }
  }
  if (!port.empty()) {
    if (!validPort(port, &out.Port)) {
      return bad_port(authority.substr(authority.size() - port.size() - 1));
    }
  } else {
    out.Port = out.Scheme == "https" ? 443 : 80;
  }
  if (host.empty()) return Fail(prefix + "no host in request URL");
  out.Host = std::string(host);
  std::string_view target = url.substr(auth_end);
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target[0] == '?') out.Target = "/";
  out.Target += target;
  return out;
}

ProxyEnv ReadProxyEnv() {
  auto either = [](const char* upper, const char* lower) {
    std::string v = env::Get(upper).value_or("");
    return v.empty() ? env::Get(lower).value_or("") : v;
  };
  return ProxyEnv{either("HTTP_PROXY", "http_proxy"),
                  either("HTTPS_PROXY", "https_proxy"),
                  either("NO_PROXY", "no_proxy")};
}

const std::string& ProxyEnv::For(const ParsedURL& url) const {
  static const std::string kDirect;
  const std::string& proxy = url.Scheme == "https" ? Https : Http;
  if (proxy.empty() || BypassProxy(NoProxy, url.Host, url.Port)) return kDirect;
  return proxy;
}

bool BypassProxy(std::string_view no_proxy, std::string_view host, int port) {
  if (isLoopback(host)) return true;
  std::string h = lowerASCII(host);
  std::string list = lowerASCII(no_proxy);
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string entry(TrimSpace(std::string_view(list).substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    int entry_port = 0;
    // A trailing ":port" (not the colons of a bare IPv6 literal).
    size_t colon = entry.rfind(':');
    bool has_port = colon != std::string::npos &&
                    (entry[0] == '[' ? colon > 0 && entry[colon - 1] == ']'
                                     : entry.find(':') == colon);
    if (has_port) {
      if (!validPort(std::string_view(entry).substr(colon + 1), &entry_port)) {
        continue;
      }
      entry.resize(colon);
    }
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry_port != 0 && entry_port != port) continue;
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (entry[0] == '.') {
      // ".example.com": the domain itself and everything below it.
      if (h == entry.substr(1)) return true;
      if (h.size() > entry.size() &&
          h.compare(h.size() - entry.size(), entry.size(), entry) == 0) {
        return true;
      }
      continue;
    }
    if (h == entry) return true;
    if (h.size() > entry.size() &&
        h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

namespace internal {

std::string LimitText(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + "s";
  return std::to_string(t.count()) + "ms";
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
        hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace internal

}  // namespace quorin::net
