#include "net/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/host_port.h"
#include "net/probe_internal.h"
#include "net/sock_addr.h"
#include "support/listener.h"
#include "support/silent_port.h"

#ifndef _WIN32
#include <unistd.h>

#include "net/http_posix.h"
#endif

namespace quorin::net {
namespace {

using namespace std::chrono_literals;
using internal::DialAll;
using internal::DialOutcome;
using internal::Lookup;
using internal::Resolver;
using test::SilentPort;
using test::TestListener;

std::string addr(const std::string& host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

using Kind = DialOutcome::Kind;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A resolver whose lookups block until the test ends. Its threads outlive
// the test, so the lookup holds nothing of the test's but the gate.
struct StuckResolver {
  std::promise<void> gate;
  Resolver resolver{[open = gate.get_future().share()](const std::string&) {
                      open.wait();
                      return Lookup{};
                    },
                    2};
  ~StuckResolver() { gate.set_value(); }
};

TEST(ProbeTest, ResultsInOrderWithDialMessages) {
  TestListener open;
  ASSERT_TRUE(open.ok());
  const int closed = test::ClosedPort();
  ASSERT_NE(closed, 0);
  TestListener v6("::1");

  struct Case {
    std::string host;
    int64_t port;
    bool reachable;
    std::string message;  // exact, or a prefix when `exact` is false
    bool exact = true;
  };
  const std::string up = std::to_string(open.port());
  const std::string down = std::to_string(closed);
#ifdef _WIN32
  // Windows words a refused connect in its own way, and only in English
  // where the system has English texts.
  const std::string refused = ": connect: ";
  const bool refused_exact = false;
#else
  const std::string refused = ": connect: connection refused";
  const bool refused_exact = true;
#endif
  std::vector<Case> cases = {
      {"127.0.0.1", open.port(), true, "127.0.0.1:" + up + " reachable"},
      {"127.0.0.1", closed, false,
       "127.0.0.1:" + down + ": dial tcp 127.0.0.1:" + down + refused,
       refused_exact},
      // The empty host is the local system; whichever loopback address comes
      // first, the dial moves on to the one that listens.
      {"", open.port(), true, ":" + up + " reachable"},
      {"nosuch.invalid", 80, false,
       "nosuch.invalid:80: dial tcp: lookup nosuch.invalid: ", false},
      {"a]", 80, false,
       "a]:80: dial tcp: address a]:80: unexpected '[' or ']' in address"},
      {"127.0.0.1", 70000, false,
       "127.0.0.1:70000: dial tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", open.port(), true, "127.0.0.1:" + up + " reachable"},
  };
  if (v6.ok()) {
    const std::string p = std::to_string(v6.port());
    cases.push_back({"::1", v6.port(), true, "[::1]:" + p + " reachable"});
  }

  std::vector<ProbeTarget> targets;
  for (const Case& c : cases) targets.push_back({c.host, c.port});
  std::vector<ProbeResult> got = ProbeTCP(targets, 2s, {});
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    EXPECT_EQ(got[i].Reachable, c.reachable);
    EXPECT_FALSE(got[i].Cancelled);
    if (c.exact) {
      EXPECT_EQ(got[i].Message, c.message);
    } else {
      EXPECT_TRUE(startsWith(got[i].Message, c.message)) << got[i].Message;
      EXPECT_GT(got[i].Message.size(), c.message.size());
    }
  }
  // Reachable probes connect and close without sending anything.
  EXPECT_EQ(open.AcceptAndDrain(), "");
}

TEST(HostPortTest, JoinBracketsIPv6Only) {
  EXPECT_EQ(addr("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(addr("::1", 8080), "[::1]:8080");
  EXPECT_EQ(addr("", 65535), ":65535");
  EXPECT_EQ(addr("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
}

// One target at a time, as a single status probe or connect sees it.
ProbeResult probeOne(const std::string& host, int port) {
  return ProbeTCP({{{host, port}}}, 2s, {}).at(0);
}

TEST(ProbeTest, ResolvesHostNames) {
  TestListener l;
  ASSERT_TRUE(l.ok());
  // localhost may resolve to ::1 first, which refuses; the probe moves on.
  ProbeResult r = probeOne("localhost", l.port());
  EXPECT_TRUE(r.Reachable) << r.Message;
}

TEST(ProbeTest, IPv6Literal) {
  TestListener l("::1");
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  ProbeResult r = probeOne("::1", l.port());
  ASSERT_TRUE(r.Reachable) << r.Message;
  l.Close();
  r = probeOne("::1", l.port());
  ASSERT_FALSE(r.Reachable);
  const std::string a = addr("::1", l.port());
  EXPECT_TRUE(startsWith(r.Message, a + ": dial tcp " + a + ": connect: "))
      << r.Message;
}

// A listener whose accept queue is full drops further connection attempts
// unanswered (Linux, and so Wine), which is how a silent host looks.
TEST(ProbeTest, SilentPeerTimesOut) {
  SilentPort silent;
  ASSERT_TRUE(silent.listener.ok());
  if (silent.address.empty()) {
    GTEST_SKIP() << "this system never lets a connect go unanswered";
  }
  EXPECT_EQ(silent.last_probe.Message,
            silent.address + ": dial tcp " + silent.address + ": i/o timeout");
}

// Names go to the resolver once per run, and its answer serves every probe
// of that name, each with its own port.
TEST(ProbeTest, ResolvesEachNameOnce) {
  TestListener open;
  ASSERT_TRUE(open.ok());
  const int closed = test::ClosedPort();
  ASSERT_NE(closed, 0);

  std::atomic<int> calls{0};
  Resolver resolver(
      [&calls](const std::string& host) {
        ++calls;
        if (host != "svc.test") return Lookup{{}, "no such host"};
        return internal::LookupHost("127.0.0.1", 0, true);
      },
      2);
  const std::vector<ProbeTarget> targets = {{"svc.test", open.port()},
                                            {"svc.test", closed},
                                            {"svc.test", open.port()},
                                            {"other.test", 80}};
  auto got = DialAll(targets, 2s, {},
                     {.MaxInFlight = 8, .NameResolver = &resolver});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].State, Kind::kConnected) << got[0].Error;
  EXPECT_EQ(got[1].State, Kind::kFailed);
  EXPECT_TRUE(startsWith(
      got[1].Error,
      "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: "))
      << got[1].Error;
  EXPECT_EQ(got[2].State, Kind::kConnected) << got[2].Error;
  EXPECT_EQ(got[3].Error, "dial tcp: lookup other.test: no such host");
  EXPECT_EQ(calls, 2);
}

// A lookup that never returns costs its probe the time limit, not more, and
// the probes after it still run.
TEST(ProbeTest, StuckLookupTimesOut) {
  TestListener open;
  ASSERT_TRUE(open.ok());
  StuckResolver stuck;
  const std::vector<ProbeTarget> targets = {{"stuck.test", 80},
                                            {"127.0.0.1", open.port()}};
  auto got = DialAll(targets, 200ms, {},
                     {.MaxInFlight = 1, .NameResolver = &stuck.resolver});
  EXPECT_EQ(got[0].State, Kind::kFailed);
  EXPECT_EQ(got[0].Error, "dial tcp: lookup stuck.test: i/o timeout");
  EXPECT_EQ(got[1].State, Kind::kConnected) << got[1].Error;
}

// Never more sockets than the limit, all of them used, and the probes that
// waited for a free slot still get their full time.
TEST(ProbeTest, InFlightLimit) {
  SilentPort silent;
  if (silent.address.empty()) GTEST_SKIP() << "no unanswered connects here";
  TestListener open;
  ASSERT_TRUE(open.ok());
  std::vector<ProbeTarget> targets(7, {"127.0.0.1", silent.listener.port()});
  targets.push_back({"127.0.0.1", open.port()});
  int peak = 0;
  auto got =
      DialAll(targets, 200ms, {}, {.MaxInFlight = 3, .PeakSockets = &peak});
  EXPECT_EQ(peak, 3);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(got[i].Error, "dial tcp " + silent.address + ": i/o timeout");
  }
  EXPECT_EQ(got[7].State, Kind::kConnected) << got[7].Error;
}

// A name's addresses share the time limit: one that never answers gets its
// share, and the next one, which answers, still connects in time.
TEST(ProbeTest, SilentAddressLeavesTimeForTheNext) {
  SilentPort silent;
  if (silent.address.empty()) GTEST_SKIP() << "no unanswered connects here";
  const int port = silent.listener.port();
  TestListener open("127.0.0.2", 8, port);
  if (!open.ok()) GTEST_SKIP() << "no 127.0.0.2 to listen on";
  Resolver resolver(
      [](const std::string&) {
        Lookup both = internal::LookupHost("127.0.0.1", 0, true);
        Lookup second = internal::LookupHost("127.0.0.2", 0, true);
        both.Addrs.push_back(second.Addrs.at(0));
        return both;
      },
      1);
  auto got = DialAll({{{"twofold.test", port}}}, 2s, {},
                     {.MaxInFlight = 1, .NameResolver = &resolver});
  EXPECT_EQ(got[0].State, Kind::kConnected) << got[0].Error;
}

#ifndef _WIN32
// The same for the HTTP transport's own connect.
TEST(ConnectAddrsTest, SilentAddressLeavesTimeForTheNext) {
  SilentPort silent;
  if (silent.address.empty()) GTEST_SKIP() << "no unanswered connects here";
  TestListener open;
  ASSERT_TRUE(open.ok());
  std::vector<internal::SockAddr> addrs = {
      internal::LookupHost("127.0.0.1", silent.listener.port(), true)
          .Addrs.at(0),
      internal::LookupHost("127.0.0.1", open.port(), true).Addrs.at(0)};
  internal::Connected c =
      internal::ConnectAddrs(addrs, std::chrono::steady_clock::now() + 3s);
  EXPECT_GE(c.Fd, 0) << c.Detail;
  if (c.Fd >= 0) close(c.Fd);
  EXPECT_FALSE(c.TimedOut);

  // Alone, a silent address takes the whole time and says so.
  internal::Connected alone = internal::ConnectAddrs(
      {addrs[0]}, std::chrono::steady_clock::now() + 300ms);
  EXPECT_LT(alone.Fd, 0);
  EXPECT_TRUE(alone.TimedOut);
}
#endif

// A stop request ends the run at once, whatever the probes are waiting for.
TEST(ProbeTest, StopCancelsPromptly) {
  TestListener open;
  ASSERT_TRUE(open.ok());
  SilentPort silent;
  StuckResolver stuck;
  std::vector<ProbeTarget> targets = {{"127.0.0.1", open.port()},
                                      {"stuck.test", 80}};
  if (!silent.address.empty()) {
    targets.push_back({"127.0.0.1", silent.listener.port()});
  }

  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto got = DialAll(targets, 60s, stop.get_token(),
                     {.MaxInFlight = 8, .NameResolver = &stuck.resolver});
  // Far below the time limit: nothing waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(got[0].State, Kind::kConnected) << got[0].Error;
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].State, Kind::kCancelled) << i;
  }

  // Already stopped: nothing is tried.
  std::vector<ProbeResult> none =
      ProbeTCP({{{"127.0.0.1", open.port()}}}, 2s, stop.get_token());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].Cancelled);
  EXPECT_FALSE(none[0].Reachable);
}

}  // namespace
}  // namespace quorin::net
