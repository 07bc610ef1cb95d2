/*
 * Checks ParseAbsoluteURL against a table of inputs, each giving whether the text parses and, when
 * it does, the scheme and host expected back. The accepted rows show the scheme kept as written,
 * an IPv6 host returned without its brackets but with its zone escape, user information cut at the
 * last '@', and opaque or empty authorities parsing with an empty host. The rejected rows cover
 * missing schemes, bad scheme characters, control characters and spaces, non-digit ports, broken
 * brackets and malformed escapes.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::net {
namespace {

// One row of the table; scheme and host are compared only when ok is true, so rejected rows leave
// them empty.
struct Case {
  std::string in;
  bool ok;
  std::string scheme;
  std::string host;
};

// Every row runs through the same loop, so a new URL form is added by appending a row.
TEST(ParseAbsoluteURL, Table) {
  const std::vector<Case> cases = {
      {"https://cp.example.test", true, "https", "cp.example.test"},
      {"https://cp.example.test/", true, "https", "cp.example.test"},
      {"http://127.0.0.1:8080/api/v1?x=1#f", true, "http", "127.0.0.1"},
      {"HTTP://Example.TEST", true, "HTTP", "Example.TEST"},
      {"ftp://files.example.test", true, "ftp", "files.example.test"},
      {"git+ssh://user:pw@host.test:22/repo", true, "git+ssh", "host.test"},
      {"a.b-c+d://h", true, "a.b-c+d", "h"},
      {"http://[::1]:8080/", true, "http", "::1"},
      {"http://[fe80::1%25eth0]/", true, "http", "fe80::1%25eth0"},
      {"http://host:/", true, "http", "host"},
      {"http://h%41st/", true, "http", "h%41st"},
      {"http://b\xc3\xbc" "cher.test/", true, "http", "b\xc3\xbc" "cher.test"},
      {"http://a@b@host/", true, "http", "host"},
      {"http://host?q", true, "http", "host"},
      {"http://host#frag", true, "http", "host"},
      // Parse, but without a host.
      {"mailto:ops@example.test", true, "mailto", ""},
      {"localhost:8080", true, "localhost", ""},
      {"https:///api", true, "https", ""},
      {"https://", true, "https", ""},
      {"http://user@/", true, "http", ""},
      {"http://:80/", true, "http", ""},
      {"urn:isbn:123", true, "urn", ""},
      // Do not parse.
      {"", false, "", ""},
      {"cp.example.test", false, "", ""},
      {"//cp.example.test/", false, "", ""},
      {"/api", false, "", ""},
      {":80", false, "", ""},
      {"1http://host", false, "", ""},
      {"ht_tp://host", false, "", ""},
      {" https://host", false, "", ""},
      {"https://host ", false, "", ""},
      {"https://ho st/", false, "", ""},
      {"https://host/a b", false, "", ""},
      {"https://host/\t", false, "", ""},
      {"https://host\n", false, "", ""},
      {"https://host\x7f", false, "", ""},
      {"http://host:8x/", false, "", ""},
      {"http://host:-1/", false, "", ""},
      {"http://a:b:80/", false, "", ""},
      {"http://[::1/", false, "", ""},
      {"http://[::1]x/", false, "", ""},
      {"http://[host]/", false, "", ""},
      {"http://[]/", false, "", ""},
      {"http://ho%4/", false, "", ""},
      {"http://ho%zz/", false, "", ""},
      {"http://ho{st}/", false, "", ""},
      {"http://ho\\st/", false, "", ""},
  };
  // SCOPED_TRACE attaches the input text to any failure in this iteration, so a failing row can be
  // found among the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseAbsoluteURL(c.in);
    // ASSERT rather than EXPECT: when acceptance differs, dereferencing got below could read an
    // empty optional, so the test stops there.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->Scheme, c.scheme);
    EXPECT_EQ(got->Host, c.host);
  }
}

}  // namespace
}  // namespace quorin::net
