#include "config/url.h"

#include <string_view>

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

std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ') return std::nullopt;
  }

  // Scheme.
  if (url.empty() || !isAlpha(url[0])) return std::nullopt;
  size_t i = 1;
  while (i < url.size() && (isAlpha(url[i]) || isDigit(url[i]) ||
                            url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  ParsedURL out;
  out.Scheme = url.substr(0, i);
  std::string_view rest = url.substr(i + 1);

  if (!rest.starts_with("//")) return out;  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
    if (!validIPLiteral(host)) return std::nullopt;
  } else {
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (!validRegName(host)) return std::nullopt;
  }
  if (has_port) {
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
    }
  }
  out.Host = host;
  return out;
}

}  // namespace quorin::config
