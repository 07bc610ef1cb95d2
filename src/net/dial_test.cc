/*
 * Tests the address syntax helpers and DialTCP against local test listeners. A table checks that
 * SplitHostPort takes addresses apart or gives the expected error text, and that JoinHostPort puts
 * each successful split back together unchanged. The dial tests cover a plain connect, a name
 * lookup, an IPv6 literal, a closed port, a silent peer and addresses rejected before any connect.
 * They check the fixed part of each error's wording, since the connect failure's own words come
 * from the platform.
 */
#include "net/dial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/listener.h"
#include "support/silent_port.h"

namespace quorin::net {
namespace {

using namespace std::chrono_literals;
using test::TestListener;

std::string addr(const std::string& host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

TEST(DialTest, SplitAndJoinHostPort) {
  struct Case {
    std::string in;
    std::string host;
    int port;  // -1: an error is expected, with `host` as the error text
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1", 80},
      {"[::1]:8080", "::1", 8080},
      {"example.com:0", "example.com", 0},
      {":65535", "", 65535},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
      {"host", "address host: missing port in address", -1},
      {"::1:80", "address ::1:80: too many colons in address", -1},
      {"[::1:80", "address [::1:80: missing ']' in address", -1},
      {"h:65536", "address h:65536: invalid port", -1},
      {"h:http", "address h:http: invalid port", -1},
      {"h:", "address h:: invalid port", -1},
      {"h:-1", "address h:-1: invalid port", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().text(), c.host);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().text();
    EXPECT_EQ(hp->Host, c.host);
    EXPECT_EQ(hp->Port, c.port);
    // Joining gives back the input: "[fe80::1%eth0]:1" regains its brackets because the host has a
    // colon, and ":65535" comes back with an empty host.
    EXPECT_EQ(addr(hp->Host, hp->Port), c.in);
  }
}

TEST(DialTest, ConnectsAndClosesWithoutSendingData) {
  TestListener l;
  ASSERT_TRUE(l.ok());
  auto st = DialTCP(addr("127.0.0.1", l.port()), 2s);
  ASSERT_TRUE(st) << st.error().text();
  // The test expects an empty string from AcceptAndDrain, which is how it checks that the dialer
  // sent no data.
  EXPECT_EQ(l.AcceptAndDrain(), "");
}

TEST(DialTest, ResolvesHostNames) {
  TestListener l;
  ASSERT_TRUE(l.ok());
  // localhost may resolve to ::1 first, which refuses; the dialer moves on.
  auto st = DialTCP(addr("localhost", l.port()), 2s);
  EXPECT_TRUE(st) << st.error().text();
}

TEST(DialTest, IPv6Literal) {
  TestListener l("::1");
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  auto st = DialTCP(addr("::1", l.port()), 2s);
  ASSERT_TRUE(st) << st.error().text();
  l.Close();
  // The listener is closed now, so the second dial to the same port must fail with the bracketed
  // address and a connect error.
  st = DialTCP(addr("::1", l.port()), 2s);
  ASSERT_FALSE(st);
  // rfind(prefix, 0) == 0 is a starts-with check: only the prefix is fixed, since the cause's
  // words are the platform's.
  EXPECT_EQ(st.error().text().rfind("dial tcp [::1]:" + std::to_string(l.port()) +
                                        ": connect: ",
                                    0),
            0u)
      << st.error().text();
}

TEST(DialTest, ClosedPortNamesAddressAndCause) {
  int port = test::ClosedPort();
  ASSERT_NE(port, 0);
  auto st = DialTCP(addr("127.0.0.1", port), 2s);
  ASSERT_FALSE(st);
  const std::string want =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ";
  EXPECT_EQ(st.error().text().rfind(want, 0), 0u) << st.error().text();
  EXPECT_GT(st.error().text().size(), want.size());
#ifndef _WIN32
  // Outside Windows the cause is pinned exactly; on Windows it is the system's own message text.
  EXPECT_EQ(st.error().text(), want + "connection refused");
#endif
}

// A listener whose accept queue is full drops further connection attempts
// unanswered (Linux, and so Wine), which is how a silent host looks.
TEST(DialTest, SilentPeerTimesOut) {
  test::SilentPort silent;
  ASSERT_TRUE(silent.listener.ok());
  if (silent.address.empty()) {
    GTEST_SKIP() << "this system never lets a connect go unanswered";
  }
  EXPECT_EQ(silent.last_dial.error().text(),
            "dial tcp " + silent.address + ": i/o timeout");
}

TEST(DialTest, BadAddressesFailBeforeConnecting) {
  auto st = DialTCP("no-port", 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "dial tcp: address no-port: missing port in address");

  // .invalid never resolves; without a resolver the lookup still ends in time.
  st = DialTCP("nosuch.invalid:80", 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("dial tcp: lookup nosuch.invalid: ", 0),
            0u)
      << st.error().text();
}

}  // namespace
}  // namespace quorin::net
