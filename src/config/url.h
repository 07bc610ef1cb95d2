// A small parser for absolute URLs, enough to tell whether a base URL has a
// scheme and a host. What it accepts:
//
//   scheme ":" [ "//" authority ] rest
//
// - scheme: an ASCII letter followed by letters, digits, '+', '-' or '.'
//   (RFC 3986); any scheme is accepted and returned as written.
// - authority (only after "//"): up to the first '/', '?' or '#'. An
//   optional userinfo ending at the last '@' is dropped. The host is either
//   an IPv6 literal in brackets ("[" hex digits, ':' and '.', optionally a
//   "%" zone "]") or a registered name / IPv4 address made of ASCII letters,
//   digits, "-._~!$&'()*+,;=", %XX escapes and non-ASCII bytes. An optional
//   ":port" follows the host; the port is digits only and may be empty.
//   The host is returned as written (brackets kept for IPv6 literals).
// - rest: path, query and fragment, not examined further.
//
// Opaque forms such as "mailto:x" or "localhost:8080" (no "//") parse with
// an empty host. Relative references ("//host/x", "/x", "example.com") have
// no scheme and are rejected. ASCII control characters (below 0x20 and 0x7F)
// and spaces anywhere in the text are rejected.
#ifndef QUORIN_CONFIG_URL_H_
#define QUORIN_CONFIG_URL_H_

#include <optional>
#include <string_view>

namespace quorin::config {

struct ParsedURL {
  std::string_view Scheme;  // never empty
  std::string_view Host;    // empty for opaque forms and "scheme:///path"
};

// The scheme and host of `url` (views into it), or nullopt when it is not an
// absolute URL as described above.
std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url);

}  // namespace quorin::config

#endif  // QUORIN_CONFIG_URL_H_
