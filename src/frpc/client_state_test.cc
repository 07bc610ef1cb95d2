/*
 * Tests ParseLogLine against real and near-miss frpc log lines, then drives StateTracker by
 * writing built output chunks and reading Snapshot after each step. Most output comes from
 * logLine, so every line carries colour sequences that the tracker must strip. Counts of on_change
 * calls check that only real changes are reported. The later tests cover lines split across chunk
 * boundaries, over-long lines, Lost, and the three ways Await can return: the state holds, the
 * deadline passes, or a stop is requested.
 */
#include "frpc/client_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"

namespace quorin::frpc {
namespace {

using namespace std::chrono_literals;
using internal::LineKind;
using internal::ParseLogLine;

// Lines as frpc 0.70 prints them (colours removed), and older forms.
TEST(ParseLogLine, FrpcLines) {
  // Name and text default to empty, so cases that extract nothing are still checked against empty
  // views.
  struct Case {
    std::string_view line;
    LineKind kind;
    std::string_view name = "";
    std::string_view text = "";
  };
  // The last four kNotLog cases each break one rule of the grammar in client_state.h: an unknown
  // level "X", an empty source, mixed date separators, and a "." with no fraction digits after it.
  const Case cases[] = {
      {"2026-12-17 23:33:48.519 [I] [sub/root.go:201] start frpc service for "
       "config file [frpc.toml] with aggregated configuration",
       LineKind::kOther},
      {"2026-12-17 23:33:48.519 [I] [client/service.go:308] try to connect "
       "to server...",
       LineKind::kConnecting},
      {"2026-12-17 23:34:35.216 [I] [client/service.go:308] "
       "[6ca2061fb95bff13] try to connect to server...",
       LineKind::kConnecting},
      {"2023/11/20 10:00:00 [I] [service.go:301] try to reconnect to "
       "server...",
       LineKind::kConnecting},
      {"2026-12-17 23:33:48.530 [I] [client/service.go:328] "
       "[f7e4c842fd031a0c] login to server success, get run id "
       "[f7e4c842fd031a0c]",
       LineKind::kLoggedIn},
      {"2026-12-17 23:33:47.471 [W] [client/service.go:319] connect to "
       "server error: dial tcp 127.0.0.1:17000: connect: connection refused",
       LineKind::kConnectError, "",
       "dial tcp 127.0.0.1:17000: connect: connection refused"},
      {"2026-12-17 23:33:48.532 [I] [client/control.go:165] "
       "[f7e4c842fd031a0c] [Web_Shop] start proxy success",
       LineKind::kProxyStarted, "Web_Shop"},
      {"2026-12-17 23:33:55.436 [W] [client/control.go:163] "
       "[e37f6096302e6d4b] [Other] start error: router config conflict",
       LineKind::kProxyError, "Other", "router config conflict"},
      // A proxy named like a run id, without a run id before it.
      {"2023/11/20 10:00:00 [I] [control.go:170] [cafe] start proxy success",
       LineKind::kProxyStarted, "cafe"},
      {"2023/11/20 10:00:00 [W] [control.go:168] [beef] start error: port "
       "unavailable",
       LineKind::kProxyError, "beef", "port unavailable"},
      // A name (a raw tunnel id) with brackets and blanks in it.
      {"2026-12-17 23:33:48.532 [I] [client/control.go:165] [0123abcd] "
       "[a] [b c] start proxy success",
       LineKind::kProxyStarted, "a] [b c"},
      {"2026-12-17 23:33:48.530 [I] [proxy/proxy_manager.go:180] "
       "[f7e4c842fd031a0c] proxy added: [Web_Shop t2]",
       LineKind::kOther},
      // Not frpc's log form.
      {"login to the server failed: dial tcp 127.0.0.1:17000: connection "
       "refused. With loginFailExit enabled, no additional retries will be "
       "attempted",
       LineKind::kNotLog},
      {"out 1", LineKind::kNotLog},
      {"", LineKind::kNotLog},
      {"2026-12-17 23:33:48 [X] [a.go:1] login to server success",
       LineKind::kNotLog},
      {"2026-12-17 23:33:48 [I] [] login to server success", LineKind::kNotLog},
      {"2026-12/17 23:33:48 [I] [a.go:1] login to server success",
       LineKind::kNotLog},
      {"2026-12-17 23:33:48. [I] [a.go:1] x", LineKind::kNotLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // All three fields are compared, so a case with the right kind but a wrong name or text still
    // fails.
    internal::LogLine got = ParseLogLine(c.line);
    EXPECT_EQ(got.Kind, c.kind);
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.Text, c.text);
  }
}

// The prefix starts with a colour sequence, and its time has a fraction.
constexpr char kPrefix[] = "\x1b[1;34m2026-12-17 23:33:48.519 [I] [a.go:1] ";
constexpr char kRunID[] = "[f7e4c842fd031a0c] ";

std::string logLine(std::string_view message) {
  // The reset sequence comes after the line feed, so it begins the next line, and the last line
  // written leaves a partial line holding only the reset.
  return std::string(kPrefix) + std::string(message) + "\n\x1b[0m";
}

// frpc's life as a sequence of outputs, and the state after each.
TEST(StateTracker, FollowsLoginProxiesAndReconnects) {
  // Counts on_change calls; each expected count below is the number of writes or calls that
  // changed the state.
  int changes = 0;
  StateTracker t(std::chrono::steady_clock::now(), [&] { ++changes; });
  EXPECT_FALSE(t.Snapshot().Informs);
  // A new tracker counts the child as running but not yet informing.
  EXPECT_TRUE(t.Snapshot().Running);

  (void)t.Write(logLine("try to connect to server..."));
  ClientState s = t.Snapshot();
  EXPECT_TRUE(s.Informs);
  EXPECT_FALSE(s.LoggedIn);
  // The connecting line changes nothing but Informs, and that is still one change.
  EXPECT_EQ(changes, 1);

  (void)t.Write(logLine(std::string(kRunID) + "login to server success"));
  (void)t.Write(logLine(std::string(kRunID) + "[web] start proxy success"));
  (void)t.Write(logLine(std::string(kRunID) +
                        "[shop] start error: router config conflict"));
  s = t.Snapshot();
  EXPECT_TRUE(s.LoggedIn);
  ASSERT_EQ(s.Proxies.size(), 2u);
  EXPECT_TRUE(s.Proxies["web"].Started);
  EXPECT_FALSE(s.Proxies["shop"].Started);
  EXPECT_EQ(s.Proxies["shop"].Error, "router config conflict");
  // One change each for connecting, login, the started proxy and the failed proxy.
  EXPECT_EQ(changes, 4);

  // The same words again change nothing.
  (void)t.Write(logLine(std::string(kRunID) + "[web] start proxy success"));
  // A repeated start of "web" leaves the state equal, so on_change is not called.
  EXPECT_EQ(changes, 4);

  // frps goes away: the proxies go with the login.
  (void)t.Write(logLine(std::string(kRunID) + "try to connect to server..."));
  (void)t.Write(
      logLine(std::string(kRunID) + "connect to server error: EOF"));
  s = t.Snapshot();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_TRUE(s.Proxies.empty());
  EXPECT_EQ(s.ConnectError, "EOF");
  // Two more changes: the reconnect line drops the login and its proxies, and the error line sets
  // ConnectError.
  EXPECT_EQ(changes, 6);

  (void)t.Write(logLine(std::string(kRunID) + "login to server success"));
  s = t.Snapshot();
  EXPECT_TRUE(s.LoggedIn);
  // A new login clears the previous connect error.
  EXPECT_EQ(s.ConnectError, "");

  t.Ended();
  EXPECT_FALSE(t.Snapshot().Running);
  // The second login is change 7, and Ended is change 8.
  EXPECT_EQ(changes, 8);
}

// However the output is cut into chunks, the same lines are read.
TEST(StateTracker, LinesSplitAcrossChunks) {
  // The third line ends in "\r\n", so the carriage return must be dropped for the proxy message to
  // match.
  const std::string out =
      logLine("try to connect to server...") +
      logLine(std::string(kRunID) + "login to server success") +
      logLine(std::string(kRunID) + "[web] start proxy success\r");
  // Cut 0 puts everything in the second chunk and cut out.size() puts everything in the first, so
  // every split point is tried: inside colour sequences, between "\r" and "\n", and at each line
  // boundary.
  for (size_t cut = 0; cut <= out.size(); ++cut) {
    StateTracker t(std::chrono::steady_clock::now(), nullptr);
    (void)t.Write(out.substr(0, cut));
    (void)t.Write(out.substr(cut));
    ClientState s = t.Snapshot();
    ASSERT_TRUE(s.LoggedIn) << cut;
    ASSERT_TRUE(s.Proxies["web"].Started) << cut;
  }
}

TEST(StateTracker, IgnoresOtherOutputAndOverlongLines) {
  StateTracker t(std::chrono::steady_clock::now(), nullptr);
  (void)t.Write("out 0\nerr 0\n");
  // Plain lines not in log form leave Informs false.
  EXPECT_FALSE(t.Snapshot().Informs);
  // A line too long to read is passed over whole, also its tail.
  (void)t.Write(std::string(kPrefix) + std::string(20000, 'x'));
  (void)t.Write(std::string(kRunID) + "login to server success\n");
  // 20000 bytes exceed kMaxLine (16384), so the whole line is skipped up to its line feed,
  // including the login text that arrived in the next chunk.
  EXPECT_FALSE(t.Snapshot().LoggedIn);
  (void)t.Write(logLine("login to server success"));
  // Skipping ends at that line feed, so the next whole line is read.
  EXPECT_TRUE(t.Snapshot().LoggedIn);
}

TEST(StateTracker, LostOutputTellsNothingMore) {
  StateTracker t(std::chrono::steady_clock::now(), nullptr);
  (void)t.Write(logLine("login to server success"));
  t.Lost();
  // Lost hides the login already read.
  EXPECT_FALSE(t.Snapshot().Informs);
  (void)t.Write(logLine("try to connect to server..."));
  // Output after Lost does not bring the state back.
  EXPECT_FALSE(t.Snapshot().Informs);
}

TEST(StateTracker, AwaitEndsOnStateDeadlineOrStop) {
  StateTracker t(std::chrono::steady_clock::now(), nullptr);
  auto loggedIn = [](const ClientState& s) { return s.LoggedIn; };
  std::thread writer([&] {
    // The delay makes it likely that Await is already waiting when the login arrives, so the
    // wake-up path is exercised.
    std::this_thread::sleep_for(20ms);
    (void)t.Write(logLine("login to server success"));
  });
  EXPECT_TRUE(
      t.Await(loggedIn, std::chrono::steady_clock::now() + 60s, {}).LoggedIn);
  writer.join();

  auto never = [](const ClientState&) { return false; };
  auto past = std::chrono::steady_clock::now() - 1s;
  // A deadline already past returns at once; LoggedIn is true because the login from before is
  // returned, not a default state.
  EXPECT_TRUE(t.Await(never, past, {}).LoggedIn);
  std::stop_source stop;
  // The stop is requested before the call, so Await returns despite its deadline 60 seconds away.
  stop.request_stop();
  EXPECT_TRUE(
      t.Await(never, std::chrono::steady_clock::now() + 60s, stop.get_token())
          .LoggedIn);
}

}  // namespace
}  // namespace quorin::frpc
