// The lexical pieces of URLs and "host:port" addresses, taken apart without
// judgement: which schemes, hosts and ports are acceptable, and how a fault
// is worded, is the business of each user (the configuration's baseUrl
// check, the HTTP client, the dialer, the proxy settings). Every piece is a
// view into the text it came from.
//
//   URL:       scheme ":" [ "//" authority ] rest
//   authority: [ userinfo "@" ] hostport
//   hostport:  host [ ":" port ]  |  "[" host "]" [ ":" port ]
#ifndef QUORIN_BASE_URL_LEX_H_
#define QUORIN_BASE_URL_LEX_H_

#include <string_view>

namespace quorin {

// An RFC 3986 scheme name: an ASCII letter, then letters, digits, '+', '-'
// and '.'.
bool IsSchemeName(std::string_view s);

// Where the user information of an authority may end.
enum class UserInfoRule {
  // RFC 3986: the authority ends at the first '/', '?' or '#'; the user
  // information is what comes before the last '@' inside it.
  kStrict,
  // For settings that people write by hand and that have no path (proxy
  // variables): the user information runs up to the last '@' of the whole
  // text, so a password may hold '/', '?', '#' and '@' unescaped; the
  // authority goes on from there to the first '/', '?' or '#'.
  kLastAt,
};

struct AuthorityParts {
  bool HasUserInfo = false;   // an '@' was found
  std::string_view UserInfo;  // before that '@'
  std::string_view HostPort;  // the authority after the user information
  std::string_view Rest;      // from the end of the authority on
};

// Splits `s`, which starts with an authority (just after "//", or a bare
// "user@host:port" setting).
AuthorityParts LexAuthority(std::string_view s,
                            UserInfoRule rule = UserInfoRule::kStrict);

struct URLParts {
  std::string_view Scheme;    // empty: the text does not start "scheme:"
  bool HasAuthority = false;  // "//" follows the scheme's ':'
  AuthorityParts Authority;   // when HasAuthority
  std::string_view Rest;      // path, query and fragment (or the opaque part)
};

// Splits an absolute URL. Without a scheme the whole text is Rest.
URLParts LexURL(std::string_view url,
                UserInfoRule rule = UserInfoRule::kStrict);

// What keeps a hostport from splitting cleanly.
enum class HostPortFault {
  kNone,
  kMissingBracket,    // "[::1" : a '[' without its ']'
  kTextAfterBracket,  // "[::1]x": neither ':' nor the end after ']'
  kTooManyColons,     // "::1:80": colons in a host without brackets
};

struct HostPortParts {
  HostPortFault Fault = HostPortFault::kNone;
  std::string_view Host;   // brackets removed
  bool Bracketed = false;  // the host was written "[...]"
  bool HasPort = false;    // a ':' follows the host; Port may be empty
  std::string_view Port;   // after that ':', not checked
  // Everything after the host as written (":80", "x" after a ']', or ""), for
  // error texts that quote a bad port.
  std::string_view Tail;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". Without brackets the
// port follows the last ':' (so the fault kTooManyColons still has Host and
// Port split there); with them, the first ']' ends the host.
HostPortParts LexHostPort(std::string_view s);

}  // namespace quorin

#endif  // QUORIN_BASE_URL_LEX_H_
