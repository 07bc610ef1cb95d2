/*
 * Unit tests of the verdict, the exit statuses, the staleness limit and both reports, built from
 * status files made by hand rather than read from disk. Each test judges at the fixed moment kNow
 * and renders times through utcWall, so the expected texts hold on any machine and in any zone.
 * healthyFile is the baseline that each case changes in one or two fields, so every expectation
 * can be traced to the field that moved it.
 */
#include "cli/status_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"

namespace quorin::cli {
namespace {

using namespace std::chrono;
using runtime::FormatUTC;
using runtime::StatusFile;
using runtime::TunnelEntry;

// 23:45:30 on a fixed day; the times in healthyFile are placed around it.
const sys_seconds kNow = sys_days(2026y / 12 / 17) + 23h + 45min + 30s;

// The wall clock of a machine that keeps UTC, so that texts do not depend on
// where the tests run.
quorin::internal::CivilTime utcWall(system_clock::time_point t) {
  // floor, rather than a cast, rounds toward the past, so a moment before the epoch still falls on
  // the right day and the remainder stays within 0 to 24 hours for hh_mm_ss.
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd(days);
  const hh_mm_ss hms(secs - days);
  quorin::internal::CivilTime c;
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.Hour = static_cast<int>(hms.hours().count());
  c.Minute = static_cast<int>(hms.minutes().count());
  c.Second = static_cast<int>(hms.seconds().count());
  return c;
}

// Enabled and reachable by default, with message "ok"; a test that wants an unreachable service
// must clear LocalReachable and set or empty the message.
TunnelEntry tunnel(std::string name, std::string state, bool enabled = true) {
  TunnelEntry t;
  t.ID = "t-" + name;
  t.Name = name;
  t.Domain = name + ".example.test";
  t.LocalAddr = "127.0.0.1:8080";
  t.Enabled = enabled;
  t.State = std::move(state);
  t.LocalReachable = true;
  t.LocalMessage = "ok";
  return t;
}

// An agent that started at 23:40:01 and wrote its status 28 seconds ago.
StatusFile healthyFile() {
  StatusFile s;
  s.Pid = 4242;
  s.StartedAt = "2026-12-17T23:40:01Z";
  // 28 seconds old against a limit of 2 × 30 + 60 = 120 seconds, so fresh.
  s.UpdatedAt = FormatUTC(kNow - 28s);
  s.PollIntervalSeconds = 30;
  s.ConfigVersion = 3;
  s.ApplyState = "active";
  // 28 seconds after StartedAt's 23:40:01 would not matter; this time only shows in the control
  // plane line, as 23:45:02 on utcWall.
  s.LastContact = "2026-12-17T23:45:02Z";
  s.Frpc = {true, "0.70.0", "logged in", ""};
  s.Tunnels = {tunnel("shop", runtime::kTunnelOnline)};
  return s;
}

// A lock holder plus the given file, under the directory "/data".
StatusFindings running(StatusFile s) { return {"/data", true, std::move(s)}; }

TEST(StatusVerdictTest, FromLockAndFile) {
  StatusFile stopped = healthyFile();
  // An hour-old stop time; with a holder the verdict is starting up, since the file belongs to an
  // earlier agent.
  stopped.StoppedAt = FormatUTC(kNow - 1h);
  StatusFile offline = healthyFile();
  offline.Tunnels.push_back(tunnel("admin", runtime::kTunnelOffline));
  StatusFile unknown = healthyFile();
  unknown.Tunnels[0].State = runtime::kTunnelUnknown;
  StatusFile disabled_down = healthyFile();
  disabled_down.Tunnels.push_back(
      tunnel("old", runtime::kTunnelDisabled, /*enabled=*/false));
  StatusFile no_enabled = healthyFile();
  no_enabled.Tunnels = {tunnel("old", runtime::kTunnelOffline, false)};
  StatusFile stale = healthyFile();
  // 45 minutes 30 seconds (2730 s) before kNow, far over the 120-second limit.
  stale.UpdatedAt = "2026-12-17T23:00:00Z";

  struct Case {
    const char* name;
    StatusFindings found;
    StatusVerdict verdict;
    int exit;
  } cases[] = {
      {"nothing", {"/data", false, {}}, StatusVerdict::kNotRunning, 4},
      {"file, no lock holder",
       {"/data", false, healthyFile()},
       StatusVerdict::kNotRunning,
       4},
      {"stale file, no lock holder",
       {"/data", false, stale},
       StatusVerdict::kNotRunning,
       4},
      {"holder, no file", {"/data", true, {}}, StatusVerdict::kStartingUp, 3},
      {"holder, stopped file", running(stopped), StatusVerdict::kStartingUp, 3},
      {"stale", running(stale), StatusVerdict::kStale, 3},
      {"all online", running(healthyFile()), StatusVerdict::kHealthy, 0},
      {"one offline", running(offline), StatusVerdict::kDegraded, 3},
      {"state unknown", running(unknown), StatusVerdict::kDegraded, 3},
      {"disabled ones do not count", running(disabled_down),
       StatusVerdict::kHealthy, 0},
      {"no enabled tunnel", running(no_enabled), StatusVerdict::kHealthy, 0},
  };
  for (const Case& c : cases) {
    StatusVerdict v = JudgeStatus(c.found, kNow);
    EXPECT_EQ(v, c.verdict) << c.name;
    // The exit numbers are written out, not taken from the constants, so changing a constant fails
    // here.
    EXPECT_EQ(StatusExit(v), c.exit) << c.name;
  }
}

// With poll p the limit is 2p + 60: 120 s at 30, 60 s at 0 or any negative value, and about two
// years at the one-year cap, so 100 days stays fresh.
TEST(StatusVerdictTest, StaleAfterTwoPollIntervalsAndAMinute) {
  struct Case {
    int64_t poll;
    seconds age;
    bool stale;
  } cases[] = {
      {30, 120s, false},
      {30, 121s, true},
      {0, 60s, false},
      {0, 61s, true},
      {-5, 61s, true},  // a negative interval counts as none
      {int64_t{1} << 62, 100 * 24h, false},  // no overflow
      {5, -1h, false},  // written "later": the clock was set back
  };
  for (const Case& c : cases) {
    StatusFile s = healthyFile();
    s.PollIntervalSeconds = c.poll;
    s.UpdatedAt = FormatUTC(kNow - c.age);
    EXPECT_EQ(IsStale(s, kNow), c.stale) << c.poll << " " << c.age.count();
  }
  // Far from now, without overflowing the difference.
  StatusFile far = healthyFile();
  // Some 560 years apart: a difference in nanoseconds of a 64-bit count would overflow, one in
  // seconds does not.
  far.UpdatedAt = "1700-01-01T00:00:00Z";
  EXPECT_TRUE(IsStale(far, sys_days(2260y / 1 / 1)));
  far.UpdatedAt = "2260-01-01T00:00:00Z";
  EXPECT_FALSE(IsStale(far, sys_days(1700y / 1 / 1)));
  // Empty text, a word, and a date laid out unlike the "2026-12-17T23:40:01Z" form used elsewhere:
  // none parses, so all are stale.
  for (const char* bad : {"", "yesterday", "2026-12-17 23:45:00"}) {
    StatusFile s = healthyFile();
    s.UpdatedAt = bad;
    EXPECT_TRUE(IsStale(s, kNow)) << bad;
  }
}

TEST(StatusTextTest, RunningWithATunnelDown) {
  StatusFile s = healthyFile();
  s.LastError = "validate pending frpc config: frpc verify: exit status 1";
  // Four tunnels, one each of online, offline, unknown and disabled, to cover every branch of
  // tunnelLine and the counts of the summary.
  s.Tunnels = {tunnel("Shop", runtime::kTunnelOnline),
               tunnel("Admin", runtime::kTunnelOffline),
               tunnel("New", runtime::kTunnelUnknown),
               tunnel("Old", runtime::kTunnelDisabled, false)};
  // Admin is offline with a reason and a failed local check, which brings the unreachable hint at
  // the end.
  s.Tunnels[1].Reason = "router config conflict";
  s.Tunnels[1].LocalAddr = "127.0.0.1:9090";
  s.Tunnels[1].LocalReachable = false;
  s.Tunnels[1].LocalMessage = "127.0.0.1:9090: connection refused";
  // New is unreachable with no message, so it shows "not checked yet" and does not bring the hint.
  s.Tunnels[2].LocalReachable = false;
  s.Tunnels[2].LocalMessage = "";
  StatusFindings f = running(s);
  EXPECT_EQ(
      StatusText(f, JudgeStatus(f, kNow), utcWall),
      "quorin-agent: running since 2026-12-17 23:40:01 (pid 4242)\n"
      "configuration: version 3, active\n"
      "last error: validate pending frpc config: frpc verify: exit status 1\n"
      "frpc: running, version 0.70.0, logged in to the server\n"
      "control plane: last contact 2026-12-17 23:45:02\n"
      "tunnels:\n"
      "  Shop  Shop.example.test -> 127.0.0.1:8080  online, local service "
      "reachable\n"
      "  Admin  Admin.example.test -> 127.0.0.1:9090  offline (router config "
      "conflict), local service unreachable: 127.0.0.1:9090: connection "
      "refused\n"
      "  New  New.example.test -> 127.0.0.1:8080  state unknown (this frpc "
      "reports none), local service not checked yet\n"
      "  Old  Old.example.test -> 127.0.0.1:8080  disabled\n"
      "not online: 2 of 3 enabled tunnels (see why above)\n"
      "a local service that is unreachable must be started, or its address "
      "corrected in the control plane\n");
}

TEST(StatusTextTest, OtherStates) {
  // A clean stop without a holder: frpc not running gets the bare line, since the verdict is not
  // running.
  StatusFile stopped = healthyFile();
  stopped.StoppedAt = "2026-12-17T23:50:00Z";
  stopped.UpdatedAt = "2026-12-17T23:50:00Z";
  stopped.Frpc = {false, "", "unknown", ""};
  stopped.Tunnels.clear();
  // No stop time and no holder reads as a crash; the cleared contact shows "never", and the last
  // known frpc state is still shown as running, not logged in.
  StatusFile crashed = healthyFile();
  crashed.LastContact.clear();
  crashed.Frpc.Server = "not logged in";
  crashed.Frpc.Error = "dial tcp 127.0.0.1:7000: connection refused";
  crashed.Tunnels.clear();
  // Updated 270 s before kNow, past the 120 s limit, so stale; a failed apply keeps version 3, and
  // the stopped frpc gets the restart hint because the state is neither idle nor not running.
  StatusFile stale = healthyFile();
  stale.UpdatedAt = "2026-12-17T23:41:00Z";
  stale.ApplyState = "failed";
  stale.LastError = "frpc verify: exit status 1";
  stale.Frpc = {false, "0.70.0", "unknown", ""};
  stale.Tunnels.clear();

  struct Case {
    StatusFindings found;
    std::string text;
  } cases[] = {
      {{"/data", false, {}},
       "quorin-agent is not running (no status recorded in /data)\n"},
      {{"/data", false, stopped},
       "quorin-agent: not running (stopped 2026-12-17 23:50:00)\n"
       "last known state, from the run started 2026-12-17 23:40:01 (pid "
       "4242), updated 2026-12-17 23:50:00:\n"
       "configuration: version 3, active\n"
       "frpc: not running\n"
       "control plane: last contact 2026-12-17 23:45:02\n"
       "tunnels: none\n"
       "start it with `quorin-agent run` (or its service or scheduled task)\n"},
      {{"/data", false, crashed},
       "quorin-agent: not running; it ended without recording a stop "
       "(killed, or it crashed: its log may say why)\n"
       "last known state, from the run started 2026-12-17 23:40:01 (pid "
       "4242), updated 2026-12-17 23:45:02:\n"
       "configuration: version 3, active\n"
       "frpc: running, version 0.70.0, not logged in: dial tcp "
       "127.0.0.1:7000: connection refused (frpc keeps trying; check that "
       "the tunnel server is up and reachable from here)\n"
       "control plane: last contact never (if that lasts, the agent's log "
       "says why)\n"
       "tunnels: none\n"
       "start it with `quorin-agent run` (or its service or scheduled task)\n"},
      {{"/data", true, stopped},
       "quorin-agent: running, starting up (it has not written its status "
       "yet; ask again in a few seconds)\n"},
      {running(stale),
       "quorin-agent: running since 2026-12-17 23:40:01 (pid 4242)\n"
       "status: stale: the agent has not updated its status since 2026-12-17 "
       "23:41:00; it may be hung (read its log, or restart it)\n"
       "last known state:\n"
       "configuration: version 3 in effect; the latest one failed to apply "
       "and is tried again at every poll (see last error)\n"
       "last error: frpc verify: exit status 1\n"
       "frpc: not running; the agent starts it again at a later poll (its "
       "log says why it stopped)\n"
       "control plane: last contact 2026-12-17 23:45:02\n"
       "tunnels: none\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusText(c.found, JudgeStatus(c.found, kNow), utcWall), c.text);
  }
}

TEST(StatusTextTest, OutsideTextCannotActOnTheTerminal) {
  StatusFile s = healthyFile();
  // ESC and BEL inside a tunnel name, which would reach the terminal raw.
  s.Tunnels[0].Name = "Sh\x1b]0;owned\aop";
  // A line feed in the error, and a Windows path whose backslashes must come out single in the
  // quoted line.
  s.LastError = "verify C:\\q\\frpc.pending.toml: line one\nline two";
  s.StartedAt = "\x1b[2J";  // not a time: shown as written
  StatusFindings f = running(s);
  const std::string text = StatusText(f, JudgeStatus(f, kNow), utcWall);
  // No raw ESC or BEL may remain anywhere; the quoted lines carry them escaped, and the
  // configuration line in between stays unquoted.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\a'), std::string::npos) << text;
  EXPECT_TRUE(
      text.starts_with("\"quorin-agent: running since \\x1b[2J (pid 4242)\"\n"
                       "configuration: version 3, active\n"
                       "\"last error: verify C:\\q\\frpc.pending.toml: line "
                       "one\\nline two\"\n"))
      << text;
  EXPECT_TRUE(text.ends_with(
      "\n\"  Sh\\x1b]0;owned\\aop  shop.example.test -> 127.0.0.1:8080  "
      "online, local service reachable\"\n"))
      << text;
}

TEST(StatusJSONTest, VerdictFirstThenTheFile) {
  EXPECT_EQ(StatusJSON({"/data", false, {}}, StatusVerdict::kNotRunning),
            "{\"running\":false,\"stale\":false}\n");

  StatusFile s = healthyFile();
  // 23:00:00 is past the limit, so with a holder the report says stale true.
  s.UpdatedAt = "2026-12-17T23:00:00Z";
  StatusFindings f = running(s);
  const std::string file = json::Encode(s);
  EXPECT_EQ(StatusJSON(f, JudgeStatus(f, kNow)),
            "{\"running\":true,\"stale\":true," + file.substr(1) + "\n");
  // The same old file without a holder is judged not running, so stale turns false while the
  // file's members still follow.
  f.Running = false;
  EXPECT_EQ(StatusJSON(f, JudgeStatus(f, kNow)),
            "{\"running\":false,\"stale\":false," + file.substr(1) + "\n");
}

}  // namespace
}  // namespace quorin::cli
