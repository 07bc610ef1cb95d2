/*
 * Splits URL and host:port text into views by plain character searches, checking nothing except
 * the scheme's characters. LexURL looks for a scheme before the first ':' and passes whatever
 * follows "//" to LexAuthority; the authority's Rest becomes the URL's Rest. LexHostPort is called
 * on its own, usually on the HostPort piece. Every part points into the argument's storage, so
 * that storage must outlive the parts.
 */
#include "base/url_lex.h"

#include <string_view>

namespace quorin {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

constexpr std::string_view kAuthorityEnd = "/?#";

}  // namespace

bool IsSchemeName(std::string_view s) {
  // An empty name or one that starts with a digit or symbol is refused, so "1http" and "-x" are
  // not schemes.
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isSchemeChar(c)) return false;
  }
  return true;
}

AuthorityParts LexAuthority(std::string_view s, UserInfoRule rule) {
  AuthorityParts out;
  size_t start = 0;  // where the host begins
  if (rule == UserInfoRule::kLastAt) {
    // The search covers the whole text, including any path. For "u:pa/ss@h:9" the user information
    // is "u:pa/ss" and the host starts after the '@'.
    if (size_t at = s.rfind('@'); at != std::string_view::npos) {
      out.HasUserInfo = true;
      out.UserInfo = s.substr(0, at);
      start = at + 1;
    }
  }
  // The search starts at the host. Under kLastAt this skips any '/', '?' or '#' inside the
  // password.
  size_t end = s.find_first_of(kAuthorityEnd, start);
  if (end == std::string_view::npos) end = s.size();
  std::string_view authority = s.substr(start, end - start);
  out.Rest = s.substr(end);
  if (rule == UserInfoRule::kStrict) {
    // Here only the authority is searched. For "u:pa/ss@h:9" the authority is "u:pa", there is no
    // user information, and Rest is "/ss@h:9".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.HasUserInfo = true;
      out.UserInfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
  }
  out.HostPort = authority;
  return out;
}

URLParts LexURL(std::string_view url, UserInfoRule rule) {
  URLParts out;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !IsSchemeName(url.substr(0, colon))) {
    out.Rest = url;
    return out;
  }
  out.Scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  // A scheme with no "//", as in "mailto:a@b" or "http:/x", leaves everything after the ':' as an
  // opaque Rest.
  if (!rest.starts_with("//")) {
    out.Rest = rest;
    return out;
  }
  out.HasAuthority = true;
  out.Authority = LexAuthority(rest.substr(2), rule);
  // Rest is copied up so callers find the path in the same field whether or not there is an
  // authority.
  out.Rest = out.Authority.Rest;
  return out;
}

HostPortParts LexHostPort(std::string_view s) {
  HostPortParts out;
  if (s.starts_with('[')) {
    out.Bracketed = true;
    // The first ']' ends the host. For "[::1]:80:90" the port is "80:90" and no fault is reported.
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
      out.Fault = HostPortFault::kMissingBracket;
      // With no ']', the host is everything after the '['.
      out.Host = s.substr(1);
      return out;
    }
    out.Host = s.substr(1, close - 1);
    out.Tail = s.substr(close + 1);
    if (out.Tail.empty()) return out;
    if (out.Tail[0] != ':') {
      out.Fault = HostPortFault::kTextAfterBracket;
      return out;
    }
    out.HasPort = true;
    out.Port = out.Tail.substr(1);
    return out;
  }
  // The last colon separates the port. "a:b:80" gives host "a:b" and port "80", and the colon left
  // in the host then sets kTooManyColons.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    out.Host = s;
    return out;
  }
  out.Host = s.substr(0, colon);
  out.HasPort = true;
  out.Port = s.substr(colon + 1);
  // Tail keeps the colon, so it is ":80" and not "80".
  out.Tail = s.substr(colon);
  if (out.Host.find(':') != std::string_view::npos) {
    out.Fault = HostPortFault::kTooManyColons;
  }
  return out;
}

}  // namespace quorin
