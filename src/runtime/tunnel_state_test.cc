#include "runtime/tunnel_state.h"

#include <gtest/gtest.h>

#include "base/writer.h"

namespace quorin::runtime::internal {
namespace {

frpc::ClientState loggedIn() {
  frpc::ClientState s;
  s.Running = s.Informs = s.LoggedIn = true;
  s.Proxies["web"] = {.Started = true};
  s.Proxies["shop"] = {.Started = false, .Error = "router config conflict"};
  return s;
}

TEST(ViewProxyTest, WhatFrpcSaysDecides) {
  frpc::ClientState none;  // nothing runs
  frpc::ClientState silent;
  silent.Running = true;  // runs, tells nothing
  frpc::ClientState out = loggedIn();
  out.LoggedIn = false;
  out.Proxies.clear();
  frpc::ClientState refused = out;
  refused.ConnectError = "dial tcp 127.0.0.1:7000: connection refused";
  struct Case {
    const char* label;
    frpc::ClientState state;
    std::string proxy;
    TunnelState want;
    std::string reason;
  };
  const Case cases[] = {
      {"not running", none, "web", TunnelState::kOffline, "frpc not running"},
      {"tells nothing", silent, "web", TunnelState::kUnknown, ""},
      {"started", loggedIn(), "web", TunnelState::kOnline, ""},
      {"refused", loggedIn(), "shop", TunnelState::kOffline,
       "router config conflict"},
      {"not yet", loggedIn(), "new", TunnelState::kPending,
       "frpc has not started its proxy yet"},
      {"a name frpc's log cannot carry", loggedIn(), "a\nb",
       TunnelState::kUnknown, ""},
      {"logging in", out, "web", TunnelState::kOffline, "frpc not logged in"},
      {"cannot log in", refused, "web", TunnelState::kOffline,
       "frpc not logged in: dial tcp 127.0.0.1:7000: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TunnelView v = ViewProxy(c.proxy, c.state);
    EXPECT_EQ(v.State, c.want);
    EXPECT_EQ(v.Reason, c.reason);
    // Taken at its running where it tells nothing, at its word otherwise.
    EXPECT_EQ(v.Connected(), c.want == TunnelState::kOnline ||
                                 c.want == TunnelState::kUnknown);
  }
}

TEST(SettledTest, WhenFrpcHasToldHowTheStartWent) {
  const std::vector<std::string> proxies = {"web", "shop"};
  frpc::ClientState s = loggedIn();
  EXPECT_TRUE(Settled(s, proxies));
  EXPECT_FALSE(Settled(s, std::vector<std::string>{"web", "later"}));
  // A name frpc cannot print is not waited for.
  EXPECT_TRUE(Settled(s, std::vector<std::string>{"web", "a\nb"}));
  s.LoggedIn = false;
  EXPECT_FALSE(Settled(s, proxies));  // still logging in
  s.ConnectError = "EOF";
  EXPECT_TRUE(Settled(s, proxies));
  s.Informs = false;
  EXPECT_FALSE(Settled(s, proxies));  // not a word yet
  s.Running = false;
  EXPECT_TRUE(Settled(s, proxies));
}

config::Tunnel tunnel(std::string id, bool enabled) {
  config::Tunnel t;
  t.ID = id;
  t.Name = id;
  t.Domain = id + ".example.test";
  t.LocalPort = 80;
  t.Enabled = enabled;
  return t;
}

// Each record once per change: not again for the same state, nor for
// another reason, nor for a state nobody vouches for.
TEST(TunnelLogTest, OncePerChange) {
  StringWriter out;
  Logger logger(&out, [] { return std::chrono::system_clock::time_point{}; });
  TunnelLog log(&logger);
  config::AgentConfig cfg;
  cfg.Tunnels = {tunnel("a", true), tunnel("off", false)};
  auto states = [&](TunnelState s, std::string reason = "") {
    log.States(cfg, std::vector<TunnelView>{{s, reason}, {}});
  };
  states(TunnelState::kUnknown);
  states(TunnelState::kPending, "not yet");
  EXPECT_EQ(out.text(), "");
  states(TunnelState::kOnline);
  states(TunnelState::kOnline);
  states(TunnelState::kOffline, "frpc not logged in");
  states(TunnelState::kOffline, "frpc not logged in: EOF");
  states(TunnelState::kPending, "not yet");
  states(TunnelState::kOnline);
  // Switched off and on again: news again.
  cfg.Tunnels[0].Enabled = false;
  states(TunnelState::kDisabled);
  cfg.Tunnels[0].Enabled = true;
  states(TunnelState::kOnline);

  auto probes = [&](bool reachable) {
    log.Probes(cfg, std::vector<net::ProbeResult>{
                        {reachable, reachable ? "up" : "down"}});
  };
  probes(true);  // a first outcome is news only when the service is down
  probes(false);
  probes(false);
  probes(true);
  log.Probes(cfg, std::vector<net::ProbeResult>{{false, "x", true}});

  std::string text = out.text();
  // The zone of the test machine is not ours to know: drop the times.
  std::string got;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    got += line.substr(line.find(" msg=") + 5) + "\n";
    at = nl + 1;
  }
  EXPECT_EQ(got,
            "\"tunnel online\" name=a domain=a.example.test\n"
            "\"tunnel offline\" name=a reason=\"frpc not logged in\"\n"
            "\"tunnel online\" name=a domain=a.example.test\n"
            "\"tunnel online\" name=a domain=a.example.test\n"
            "\"local service unreachable\" name=a message=down\n"
            "\"local service reachable again\" name=a message=up\n");
}

}  // namespace
}  // namespace quorin::runtime::internal
