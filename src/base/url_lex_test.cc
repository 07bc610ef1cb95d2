/*
 * Table tests of the lexers. Each case lists an input and the pieces expected from it, compared as
 * strings. They cover scheme names, both user-information rules, text with no scheme or no
 * authority, and each host-port fault.
 */
#include "base/url_lex.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin {
namespace {

TEST(IsSchemeNameTest, Table) {
  // Letters may be any case, and digits and "+-." are allowed after the first character.
  for (const char* ok : {"http", "HTTPS", "git+ssh", "a.b-c+d", "x1"}) {
    EXPECT_TRUE(IsSchemeName(ok)) << ok;
  }
  // "h:" fails because ':' is not a scheme character; the empty name fails before the loop is
  // reached.
  for (const char* bad : {"", "1http", "ht_tp", "-x", "a b", "h:"}) {
    EXPECT_FALSE(IsSchemeName(bad)) << bad;
  }
}

TEST(LexURLTest, Table) {
  struct Case {
    std::string in;
    UserInfoRule rule;
    std::string scheme;
    bool authority;
    bool has_user;
    std::string user, hostport, rest;
  };
  constexpr auto kStrict = UserInfoRule::kStrict;
  constexpr auto kLastAt = UserInfoRule::kLastAt;
  const Case cases[] = {
      {"https://h:1/a?b#c", kStrict, "https", true, false, "", "h:1", "/a?b#c"},
      {"http://h", kStrict, "http", true, false, "", "h", ""},
      {"http://h?q", kStrict, "http", true, false, "", "h", "?q"},
      {"http://u:p@h/x", kStrict, "http", true, true, "u:p", "h", "/x"},
      {"http://a@b@h/", kStrict, "http", true, true, "a@b", "h", "/"},
      {"http://@h", kStrict, "http", true, true, "", "h", ""},
      {"http:///p", kStrict, "http", true, false, "", "", "/p"},
      // A '@' after the authority belongs to the path ...
      {"http://h/users/a@b", kStrict, "http", true, false, "", "h",
       "/users/a@b"},
      {"http://u:pa/ss@h:9", kStrict, "http", true, false, "", "u:pa",
       "/ss@h:9"},
      // ... unless the text is a hand-written setting without a path.
      {"http://u:pa/ss@h:9", kLastAt, "http", true, true, "u:pa/ss", "h:9", ""},
      {"http://u:p?#@/x@h:9/", kLastAt, "http", true, true, "u:p?#@/x", "h:9",
       "/"},
      {"http://h:9/", kLastAt, "http", true, false, "", "h:9", "/"},
      // No authority, or no scheme at all.
      {"mailto:a@b", kStrict, "mailto", false, false, "", "", "a@b"},
      {"localhost:8080/x", kStrict, "localhost", false, false, "", "",
       "8080/x"},
      {"http:/x", kStrict, "http", false, false, "", "", "/x"},
      {"/api/v1", kStrict, "", false, false, "", "", "/api/v1"},
      {"1http://h", kStrict, "", false, false, "", "", "1http://h"},
      {"a/b://h", kStrict, "", false, false, "", "", "a/b://h"},
      {"", kStrict, "", false, false, "", "", ""},
  };
  // In cases without an authority, Authority keeps its defaults, so those cases expect false and
  // empty strings for it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const URLParts p = LexURL(c.in, c.rule);
    EXPECT_EQ(p.Scheme, c.scheme);
    EXPECT_EQ(p.HasAuthority, c.authority);
    EXPECT_EQ(p.Authority.HasUserInfo, c.has_user);
    EXPECT_EQ(p.Authority.UserInfo, c.user);
    EXPECT_EQ(p.Authority.HostPort, c.hostport);
    EXPECT_EQ(p.Rest, c.rest);
  }
}

// LexAuthority is called directly on text with no scheme. Under kLastAt the '/' and '@' inside the
// password stay in UserInfo, and the '/' after the port starts Rest.
TEST(LexAuthorityTest, BareSettings) {
  const AuthorityParts p =
      LexAuthority("me:s/e@c@proxy:3128/", UserInfoRule::kLastAt);
  EXPECT_TRUE(p.HasUserInfo);
  EXPECT_EQ(p.UserInfo, "me:s/e@c");
  EXPECT_EQ(p.HostPort, "proxy:3128");
  EXPECT_EQ(p.Rest, "/");
  // The default rule is kStrict. A text with no '@' has no user information and keeps the whole
  // host:port.
  const AuthorityParts q = LexAuthority("proxy:3128");
  EXPECT_FALSE(q.HasUserInfo);
  EXPECT_EQ(q.HostPort, "proxy:3128");
}

TEST(LexHostPortTest, Table) {
  using F = HostPortFault;
  struct Case {
    std::string in;
    F fault;
    std::string host;
    bool bracketed, has_port;
    std::string port, tail;
  };
  // "::1" splits at its last colon into host ":" and port "1", and it still reports
  // kTooManyColons. "[::1:80" has no ']' to end it, so the port stays inside Host.
  const Case cases[] = {
      {"h", F::kNone, "h", false, false, "", ""},
      {"h:80", F::kNone, "h", false, true, "80", ":80"},
      {"h:", F::kNone, "h", false, true, "", ":"},
      {":80", F::kNone, "", false, true, "80", ":80"},
      {"", F::kNone, "", false, false, "", ""},
      {"[::1]", F::kNone, "::1", true, false, "", ""},
      {"[::1]:8080", F::kNone, "::1", true, true, "8080", ":8080"},
      {"[fe80::1%eth0]:", F::kNone, "fe80::1%eth0", true, true, "", ":"},
      {"[]:1", F::kNone, "", true, true, "1", ":1"},
      {"[::1]:80:90", F::kNone, "::1", true, true, "80:90", ":80:90"},
      {"[::1", F::kMissingBracket, "::1", true, false, "", ""},
      {"[::1:80", F::kMissingBracket, "::1:80", true, false, "", ""},
      {"[::1]x", F::kTextAfterBracket, "::1", true, false, "", "x"},
      {"::1", F::kTooManyColons, ":", false, true, "1", ":1"},
      {"a:b:80", F::kTooManyColons, "a:b", false, true, "80", ":80"},
  };
  for (const Case& c : cases) {
    // The input is traced so a failed expectation names the case it came from.
    SCOPED_TRACE(c.in);
    const HostPortParts p = LexHostPort(c.in);
    EXPECT_EQ(p.Fault, c.fault);
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Bracketed, c.bracketed);
    EXPECT_EQ(p.HasPort, c.has_port);
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.Tail, c.tail);
  }
}

}  // namespace
}  // namespace quorin
