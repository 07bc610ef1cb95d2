#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dial.h"
#include "platform/test_socket.h"
#include "runtime/runner.h"

namespace quorin::runtime::internal {
namespace {

using namespace std::chrono_literals;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ErrDetailTest, FirstLineAtMost120Characters) {
  const std::string han120 = repeat("字", 120);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"connection refused", "connection refused"},
      {"  \t padded \n", "padded"},
      // Trimming comes before the cut, so the first line keeps its tail.
      {"  first line  \nsecond\r\nthird", "first line  "},
      {"a\rb", "a"},
      {" \n\t ", ""},
      {han120, han120},
      {han120 + "x", han120 + "…"},
      {repeat("a", 119) + "\xff" + "bc", repeat("a", 119) + "\xef\xbf\xbd…"},
      // Under the limit, bytes pass as they are.
      {"bad \xff byte", "bad \xff byte"},
      {repeat("é", 121) + "\nmore", repeat("é", 120) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err(c.text);
    EXPECT_EQ(errDetail(&err), c.want);
  }
  EXPECT_EQ(errDetail(nullptr), "");
}

TEST(NotifyConfigErrorTest, StateFollowsRunning) {
  std::vector<std::string> got;
  Notify notify = [&](const std::string& s, const std::string& m) {
    got.push_back(s + "|" + m);
  };
  notifyConfigError(notify, true, "x");
  notifyConfigError(notify, false, "y");
  EXPECT_EQ(got, (std::vector<std::string>{"degraded|x", "error|y"}));
}

config::Tunnel tunnel(std::string name, std::string domain, std::string ip,
                      int64_t port, bool enabled) {
  config::Tunnel t;
  t.ID = "id-" + domain;
  t.Name = std::move(name);
  t.Domain = std::move(domain);
  t.LocalIP = std::move(ip);
  t.LocalPort = port;
  t.Enabled = enabled;
  return t;
}

TEST(TunnelInfosFromTest, EnabledTunnelsWithDefaults) {
  config::AgentConfig cfg;
  EXPECT_TRUE(tunnelInfosFrom(cfg).empty());
  cfg.Tunnels = {
      tunnel("web", "a.example.com", "192.168.1.5", 8080, true),
      tunnel("off", "b.example.com", "", 80, false),
      tunnel("", "c.example.com", "", 3000, true),
      tunnel("v6", "d.example.com", "::1", 80, true),
      tunnel("nas", "e.example.com", "nas.lan", 5000, true),
  };
  std::vector<TunnelInfo> got = tunnelInfosFrom(cfg);
  ASSERT_EQ(got.size(), 4u);
  auto row = [](const TunnelInfo& t) {
    return t.Name + "|" + t.Domain + "|" + t.LocalAddr;
  };
  EXPECT_EQ(row(got[0]), "web|a.example.com|192.168.1.5:8080");
  EXPECT_EQ(row(got[1]), "c.example.com|c.example.com|127.0.0.1:3000");
  EXPECT_EQ(row(got[2]), "v6|d.example.com|[::1]:80");
  EXPECT_EQ(row(got[3]), "nas|e.example.com|nas.lan:5000");
}

TEST(DialLocalTest, AddressAndMessage) {
  std::vector<std::string> dialled;
  DialFunc fake = [&](std::string_view addr, std::chrono::milliseconds t,
                      std::stop_token) {
    dialled.push_back(std::string(addr) + "@" + std::to_string(t.count()));
    if (addr.starts_with("[")) return Status(Fail("dial tcp " + std::string(addr) + ": boom"));
    return Status();
  };
  EXPECT_EQ(dialLocal("127.0.0.1", 80, fake),
            std::make_pair(true, std::string("127.0.0.1:80 reachable")));
  EXPECT_EQ(dialLocal("::1", 80, fake),
            std::make_pair(false, std::string("[::1]:80: dial tcp [::1]:80: boom")));
  EXPECT_EQ(dialled,
            (std::vector<std::string>{"127.0.0.1:80@2000", "[::1]:80@2000"}));
}

TEST(DialLocalTest, RealSockets) {
  const DialFunc real = [](std::string_view addr, std::chrono::milliseconds t,
                           std::stop_token) { return net::DialTCP(addr, t); };
  testing::TestListener open;
  ASSERT_TRUE(open.ok());
  auto [ok, msg] = dialLocal("127.0.0.1", open.port(), real);
  EXPECT_TRUE(ok);
  EXPECT_EQ(msg, "127.0.0.1:" + std::to_string(open.port()) + " reachable");
  EXPECT_EQ(open.AcceptAndDrain(), "");

  int closed_port = open.port();
  open.Close();
  std::tie(ok, msg) = dialLocal("127.0.0.1", closed_port, real);
  EXPECT_FALSE(ok);
  const std::string addr = "127.0.0.1:" + std::to_string(closed_port);
  EXPECT_EQ(msg.rfind(addr + ": dial tcp " + addr + ": ", 0), 0u) << msg;

  testing::TestListener v6("::1");
  if (v6.ok()) {
    std::tie(ok, msg) = dialLocal("::1", v6.port(), real);
    EXPECT_TRUE(ok) << msg;
    EXPECT_EQ(msg, "[::1]:" + std::to_string(v6.port()) + " reachable");
  }
}

}  // namespace
}  // namespace quorin::runtime::internal
