/*
 * Decides whether text is an absolute URL and, if it is, returns views of its scheme and host that
 * point into that same text. ParseAbsoluteURL first rejects control bytes and spaces, then splits
 * the text with LexURL and requires a scheme. Without an authority the result has an empty host.
 * With one, LexHostPort splits host and port, the host is checked by the bracketed or the reg-name
 * rule below, and the port must be all digits.
 */
#include "config/url.h"

#include <string_view>

#include "base/url_lex.h"

namespace quorin::config {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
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
    // A '%' needs two hex digits after it. In "a%2Fb", i is 1 and both following bytes are hex, so
    // i jumps to 3 and the loop resumes at 'b'.
    if (c == '%' && i + 2 < h.size() && isHex(h[i + 1]) &&
        isHex(h[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  // An empty name passes here, so the caller decides whether an empty host is acceptable.
  return true;
}

// "[...]" with hex digits, ':' and '.', at least one ':', and an optional
// zone after '%' made of unreserved characters or %XX escapes.
bool validIPLiteral(std::string_view h) {
  if (h.size() < 3 || h.front() != '[' || h.back() != ']') return false;
  std::string_view in = h.substr(1, h.size() - 2);
  std::string_view zone;
  // Only the first '%' splits. Everything after it is the zone, which must be non-empty.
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

std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') return std::nullopt;
  }
  const URLParts parts = LexURL(url);
  if (parts.Scheme.empty()) return std::nullopt;
  ParsedURL out;
  out.Scheme = parts.Scheme;
  if (!parts.HasAuthority) return out;  // opaque: no host

  const HostPortParts hp = LexHostPort(parts.Authority.HostPort);
  if (hp.Fault != HostPortFault::kNone) return std::nullopt;
  // The host as written: brackets kept around an IPv6 literal.
  const std::string_view host =
      hp.Bracketed ? std::string_view(hp.Host.data() - 1, hp.Host.size() + 2)
                   : hp.Host;
  // For a bracketed host, the view is widened by one byte on each side to take the brackets back
  // in. This relies on hp.Host pointing into url just inside them.
  if (hp.Bracketed ? !validIPLiteral(host) : !validRegName(host)) {
    return std::nullopt;
  }
  // An empty port, as in "host:", passes because the loop never runs.
  for (char c : hp.Port) {
    if (!isDigit(c)) return std::nullopt;
  }
  out.Host = host;
  return out;
}

}  // namespace quorin::config
