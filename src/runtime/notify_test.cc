/*
 * Exercises the runtime's text and report helpers: errDetail's one-line excerpt of at most 120
 * characters, the state words, the front end's tunnel list, the probe targets and the status
 * report that BuildReport assembles. Tunnels come from a local helper. For the report tests they
 * pass through config validation on top of the sample configuration, so the loop state holds a
 * real applied configuration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runner.h"
#include "support/sample_config.h"

namespace quorin::runtime::internal {
namespace {

using namespace std::chrono_literals;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ErrDetailTest, FirstLineAtMost120Characters) {
  // Exactly 120 three-byte characters, 360 bytes, is the longest text errDetail returns whole; one
  // more character forces a cut at byte 360 and an ellipsis.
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
  // Traced: 119 "a", a 0xff byte and "bc" count 122 characters, so the cut falls after the 0xff at
  // offset 120, and only that excerpt has its bad byte replaced. With 121 "é" on the first line
  // the last one goes, and the second line is never counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err(c.text);
    EXPECT_EQ(errDetail(&err), c.want);
  }
  EXPECT_EQ(errDetail(nullptr), "");
}

TEST(WordsTest, WireAndCallbackWords) {
  EXPECT_EQ(Word(ApplyState::kIdle), "idle");
  EXPECT_EQ(Word(ApplyState::kActive), "active");
  EXPECT_EQ(Word(ApplyState::kFailed), "failed");
  EXPECT_EQ(Word(Health::kStarting), "starting");
  EXPECT_EQ(Word(Health::kOnline), "online");
  // A failure while frpc still runs is only a degradation.
  EXPECT_EQ(Word(FailureHealth(true)), "degraded");
  EXPECT_EQ(Word(FailureHealth(false)), "error");
}

config::Tunnel tunnel(std::string name, std::string domain, std::string ip,
                      int64_t port, bool enabled) {
  config::Tunnel t;
  // IDs derive from the domain, so report rows can be matched to their tunnels by domain.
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

// The sample configuration with `tunnels`, through validation.
config::ValidConfig applied(std::vector<config::Tunnel> tunnels) {
  config::AgentConfig cfg = test::SampleConfig();
  cfg.Tunnels = std::move(tunnels);
  // value() throws when validation rejects the tunnels, which fails the test.
  return config::Validate(std::move(cfg)).value();
}

TEST(ReportTest, ProbesTheEnabledTunnelsAsConfigured) {
  LoopState state;
  EXPECT_TRUE(probeTargets(state).empty());
  state.Applied = applied({
      tunnel("web", "a.example.com", "192.168.1.5", 8080, true),
      tunnel("off", "b.example.com", "10.0.0.1", 80, false),
      tunnel("", "c.example.com", "nas.lan", 3000, true),
  });
  std::vector<net::ProbeTarget> targets = probeTargets(state);
  ASSERT_EQ(targets.size(), 2u);
  // Hosts go out as configured, unresolved; the disabled tunnel gets no probe.
  EXPECT_EQ(targets[0].Host + ":" + std::to_string(targets[0].Port),
            "192.168.1.5:8080");
  EXPECT_EQ(targets[1].Host + ":" + std::to_string(targets[1].Port),
            "nas.lan:3000");
}

TEST(ReportTest, BuiltFromTheStateTheSupervisorAndTheProbes) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  LoopState state;
  state.KnownVersion = 4;
  state.StartTime = t0;
  state.ProbedVersion = "0.61.1";
  state.Apply = ApplyState::kFailed;
  state.LastError = "boom";
  auto never = [] { return false; };

  // Nothing applied: no tunnel list at all; the uptime drops the fraction.
  api::StatusReport r = BuildReport(state, t0 + 59900ms, never, {});
  EXPECT_EQ(r.ConfigVersion, 4);
  // 59.9 s since StartTime truncate to 59 under duration_cast.
  EXPECT_EQ(r.Agent.UptimeSeconds, 59);
  EXPECT_FALSE(r.Agent.TunnelClientRunning);
  EXPECT_EQ(r.Agent.TunnelClientVersion, "0.61.1");
  EXPECT_EQ(r.Agent.ApplyState, "failed");
  EXPECT_EQ(r.Agent.LastError, std::optional<std::string>("boom"));
  EXPECT_FALSE(r.Tunnels.has_value());

  // An applied configuration without tunnels has no list either.
  state.Applied = applied({});
  EXPECT_FALSE(BuildReport(state, t0, never, {}).Tunnels.has_value());

  // Running is asked for the agent and anew for each tunnel; disabled
  // tunnels are listed unprobed.
  state.Applied = applied({
      tunnel("a", "a.example.com", "127.0.0.1", 1, true),
      tunnel("b", "b.example.com", "127.0.0.1", 2, false),
      tunnel("c", "c.example.com", "127.0.0.1", 3, true),
  });
  std::vector<bool> answers = {true, true, true, false};
  size_t asked = 0;
  // One answer per call, in order: the agent, then a, b and c. The disabled b still takes an
  // answer because running() is evaluated before Enabled.
  auto running = [&] { return answers.at(asked++); };
  const net::ProbeResult probes[] = {{true, "127.0.0.1:1 reachable"},
                                     {false, "127.0.0.1:3: refused"}};
  r = BuildReport(state, t0, running, probes);
  // One call for the agent plus one for each of the three tunnels.
  EXPECT_EQ(asked, 4u);
  EXPECT_TRUE(r.Agent.TunnelClientRunning);
  ASSERT_TRUE(r.Tunnels.has_value());
  auto row = [](const api::TunnelStatus& t) {
    return t.ID + "|" + std::to_string(t.Connected) + "|" +
           std::to_string(t.LocalReachable) + "|" + t.Message;
  };
  ASSERT_EQ(r.Tunnels->size(), 3u);
  // Probes go only to enabled tunnels, in order: a takes the first and c the second, so b has
  // neither probe nor message. Enabled masks b's true answer, while c's false leaves it
  // unconnected.
  EXPECT_EQ(row((*r.Tunnels)[0]), "id-a.example.com|1|1|127.0.0.1:1 reachable");
  EXPECT_EQ(row((*r.Tunnels)[1]), "id-b.example.com|0|0|");
  EXPECT_EQ(row((*r.Tunnels)[2]), "id-c.example.com|0|0|127.0.0.1:3: refused");
}

}  // namespace
}  // namespace quorin::runtime::internal
