/*
 * End-to-end tests of the status command through RunMain, each against its own temporary data
 * directory, checking the exit status together with everything written to standard output and
 * standard error. They cover flag errors and help, directories that cannot be read, an empty
 * directory that must stay untouched, and the course of one directory whose lock this process
 * takes and then drops as an agent would: from starting up, to healthy, to degraded, to not
 * running with the last file kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/commands.h"
#include "datadir/datadir.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "runtime/status_file.h"
#include "support/run_main.h"
#include "support/temp_dir.h"

namespace quorin::cli {
namespace {

using test::MainOutcome;
using test::RunMain;

// The usage text the flag set prints for -h and after a bad value; the cases compare it as the
// whole of standard error, so a new flag or changed help text must be added here too.
constexpr char kListing[] =
    "Usage of status:\n"
    "  -data-dir string\n    \tAgent data directory\n"
    "  -json\n    \tPrint the status as one JSON object\n";

// The status an agent writes while everything is well.
runtime::StatusFile freshFile() {
  // Both times are the moment of writing, so the file stays fresh while the test runs: with a
  // 30-second poll the staleness limit is 2 × 30 + 60 = 120 seconds.
  const std::string now = runtime::FormatUTC(std::chrono::system_clock::now());
  runtime::StatusFile s;
  s.Pid = 4242;
  s.StartedAt = now;
  s.UpdatedAt = now;
  s.PollIntervalSeconds = 30;
  s.ConfigVersion = 1;
  s.ApplyState = "active";
  // frpc runs and is logged in, so nothing in the frpc line counts against the verdict.
  s.Frpc = {true, "0.70.0", "logged in", ""};
  runtime::TunnelEntry t;
  t.Name = "shop";
  t.Domain = "shop.example.test";
  t.LocalAddr = "127.0.0.1:8080";
  t.Enabled = true;
  // One enabled tunnel, online: JudgeStatus finds nothing down and reports healthy (exit 0) until
  // the test changes the state.
  t.State = runtime::kTunnelOnline;
  t.LocalReachable = true;
  s.Tunnels = {t};
  return s;
}

// When there is no line feed, find gives npos and substr keeps the whole string.
std::string firstLine(const std::string& s) {
  return s.substr(0, s.find('\n'));
}

TEST(StatusCommandTest, OptionsAndUnreadableDirectories) {
  test::TempDir tmp;
  // Never created, so the command's Stat fails with "does not exist".
  const std::string missing = tmp.Join("missing");
  // A name with a zero-width space, which the message escapes; the
  // backslashes of the path stay single all the same.
  const std::string odd = tmp.Join("my\\data\xe2\x80\x8b");
  // A status file whose pid does not decode, written in tmp itself. The cases use other
  // directories and never read it; only the run after the loop reaches it.
  std::ofstream(tmp.Join("status.json")) << "{\"pid\": true}";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"status", "--json=maybe"},
       2,
       std::string("invalid boolean value \"maybe\" for -json: parse error\n") +
           kListing},
      {{"status", "-h"}, 0, kListing},
      {{"status", "--data-dir", missing},
       1,
       "no agent data in " + missing +
           ": the directory does not exist (run enroll first, or pass "
           "--data-dir)\n"},
      {{"status", "--json", "--data-dir", missing},
       1,
       "no agent data in " + missing +
           ": the directory does not exist (run enroll first, or pass "
           "--data-dir)\n"},
      {{"status", "--data-dir", odd},
       1,
       "\"no agent data in " + tmp.Join("my\\data") +
           "\\u200b: the directory does not exist (run enroll first, or "
           "pass --data-dir)\"\n"},
  };
  // Every case expects standard output to stay empty: errors and help go only to the error stream.
  for (const Case& c : cases) {
    MainOutcome got = RunMain(c.args);
    EXPECT_EQ(got.status, c.status) << c.args.back();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // A status file that does not decode is an error, not "no status".
  MainOutcome got = RunMain({"status", "--data-dir", tmp.path()});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  // Only the prefix is fixed; the decoder's own message follows it.
  EXPECT_TRUE(got.err.starts_with("read " + tmp.Join("status.json") + ": "))
      << got.err;
}

TEST(StatusCommandTest, NoAgentAndNoStatusCreatesNothing) {
  test::TempDir tmp;
  MainOutcome got = RunMain({"status", "--data-dir", tmp.path()});
  // 4 is kStatusNotRunning: no lock holder and no file.
  EXPECT_EQ(got.status, 4);
  EXPECT_EQ(got.out, "quorin-agent is not running (no status recorded in " +
                         tmp.path() + ")\n");
  EXPECT_EQ(got.err, "");
  // Looking must not create the lock file; a missing one is what tells the command that no agent
  // has run here.
  EXPECT_FALSE(fs::Stat(tmp.Join(datadir::kLockFile)));

  got = RunMain({"status", "--data-dir", tmp.path(), "--json"});
  EXPECT_EQ(got.status, 4);
  // With no file the JSON object holds only the two verdict members, both false.
  EXPECT_EQ(got.out, "{\"running\":false,\"stale\":false}\n");
}

// This process holds the lock as an agent would: status tries its own open
// of the file, which fails while the lock is held, on both systems.
TEST(StatusCommandTest, FollowsTheLockHolder) {
  test::TempDir tmp;
  const std::vector<std::string> text = {"status", "--data-dir", tmp.path()};
  const std::vector<std::string> json = {"status", "--json", "--data-dir",
                                         tmp.path()};
  // Held in an optional so that reset can release the lock halfway through, as a stopping agent
  // would.
  std::optional<lock::FileLock> agent;
  auto taken = datadir::Lock(tmp.path());
  ASSERT_TRUE(taken) << taken.error().text();
  agent = std::move(*taken);

  MainOutcome got = RunMain(text);
  // The lock is held but no status file exists yet: starting up, exit 3.
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(firstLine(got.out),
            "quorin-agent: running, starting up (it has not written its "
            "status yet; ask again in a few seconds)");

  runtime::StatusFile s = freshFile();
  ASSERT_TRUE(runtime::WriteStatusFile(tmp.path(), s));
  got = RunMain(text);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(firstLine(got.out).starts_with("quorin-agent: running since "));
  got = RunMain(json);
  EXPECT_EQ(got.status, 0);
  // The report is the file's own JSON with its opening brace swapped for the two verdict members,
  // which is why substr(1) drops the first character.
  EXPECT_EQ(got.out, "{\"running\":true,\"stale\":false," +
                         json::Encode(s).substr(1) + "\n");

  // An enabled tunnel that is offline turns the verdict degraded, exit 3 in text and JSON alike.
  s.Tunnels[0].State = runtime::kTunnelOffline;
  ASSERT_TRUE(runtime::WriteStatusFile(tmp.path(), s));
  EXPECT_EQ(RunMain(text).status, 3);
  EXPECT_EQ(RunMain(json).status, 3);

  // The agent stops: its file stays as the last known state.
  agent.reset();
  // The file is still there and has no stop time, so the text reports an end without a recorded
  // stop; only its start is checked.
  got = RunMain(text);
  EXPECT_EQ(got.status, 4);
  EXPECT_TRUE(got.out.starts_with("quorin-agent: not running; ")) << got.out;
  // Status let go of the lock at once.
  EXPECT_TRUE(datadir::Lock(tmp.path()));
}

}  // namespace
}  // namespace quorin::cli
