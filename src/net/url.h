// Absolute URLs read into their parts: the transports' strict reading of
// http and https URLs (ParseURL, with the error texts every transport
// error starts with), and the lenient syntax check of any absolute URL that a
// setting must be (ParseAbsoluteURL).
#ifndef QUORIN_NET_URL_H_
#define QUORIN_NET_URL_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::net {

struct ParsedURL {
  // ParseURL: "http" or "https", lower case; ParseAbsoluteURL: as written.
  std::string Scheme;
  std::string Host;      // without brackets for IPv6 literals; may be empty
  int Port = 0;          // ParseURL: explicit or the scheme's default
  std::string Target;    // ParseURL: path and query ("/" if empty), no fragment
  std::string HostPort;  // authority without user information, as written
};

// Checks an absolute http/https URL and splits it. The error texts name the
// method and the URL like every transport error ("Post \"URL\": ..."); a
// URL that names a server without a usable scheme ("127.0.0.1:8080/x",
// "htps://host/x") is told what it must start with.
Result<ParsedURL> ParseURL(std::string_view method, std::string_view url);

// The prefix of every transport error: "Post \"http://...\": ".
std::string ErrorPrefix(std::string_view method, std::string_view url);

// A port written in decimal, 1..65535.
bool ParsePortNumber(std::string_view digits, int* port);

// Whether `url` is an absolute URL, and its scheme and host (Scheme, Host and
// HostPort are set), by this grammar:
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
// - rest: path, query and fragment, not examined further.
//
// Opaque forms such as "mailto:x" or "localhost:8080" (no "//") parse with
// an empty host. Relative references ("//host/x", "/x", "example.com") have
// no scheme and are rejected. ASCII control characters (below 0x20 and 0x7F)
// and spaces anywhere in the text are rejected.
std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url);

}  // namespace quorin::net

#endif  // QUORIN_NET_URL_H_
