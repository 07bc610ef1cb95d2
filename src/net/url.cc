#include "net/url.h"

#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url_lex.h"
#include "net/http_internal.h"

namespace quorin::net {
namespace {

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

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Registered name or IPv4 address: unreserved, sub-delims, %XX, non-ASCII.
bool validRegName(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    if (static_cast<unsigned char>(c) >= 0x80 || isUnreserved(c) ||
        isSubDelim(c)) {
      continue;
    }
    if (c == '%' && i + 2 < h.size() && isHex(h[i + 1]) &&
        isHex(h[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// "[...]" with hex digits, ':' and '.', at least one ':', and an optional
// zone after '%' made of unreserved characters or %XX escapes.
bool validIPLiteral(std::string_view h) {
  if (h.size() < 3 || h.front() != '[' || h.back() != ']') return false;
  std::string_view in = h.substr(1, h.size() - 2);
  std::string_view zone;
  if (size_t pct = in.find('%'); pct != std::string_view::npos) {
    zone = in.substr(pct + 1);
    in = in.substr(0, pct);
    if (zone.empty() || !validRegName(zone)) return false;
  }
  bool colon = false;
  for (char c : in) {
    if (c == ':') {
      colon = true;
    } else if (!isHex(c) && c != '.') {
      return false;
    }
  }
  return colon;
}

}  // namespace

bool ParsePortNumber(std::string_view digits, int* port) {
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
    if (!ParsePortNumber(hp.Port, &out.Port)) return bad_port();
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

std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') return std::nullopt;
  }
  const URLParts parts = LexURL(url);
  if (parts.Scheme.empty()) return std::nullopt;
  ParsedURL out;
  out.Scheme = std::string(parts.Scheme);
  if (!parts.HasAuthority) return out;  // opaque: no host

  const HostPortParts hp = LexHostPort(parts.Authority.HostPort);
  if (hp.Fault != HostPortFault::kNone) return std::nullopt;
  // An IPv6 literal is checked with its brackets.
  const std::string_view host =
      hp.Bracketed ? std::string_view(hp.Host.data() - 1, hp.Host.size() + 2)
                   : hp.Host;
  if (hp.Bracketed ? !validIPLiteral(host) : !validRegName(host)) {
    return std::nullopt;
  }
  for (char c : hp.Port) {
    if (!isDigit(c)) return std::nullopt;
  }
  out.Host = std::string(hp.Host);
  out.HostPort = std::string(parts.Authority.HostPort);
  return out;
}

}  // namespace quorin::net
