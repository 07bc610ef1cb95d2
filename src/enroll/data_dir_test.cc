/*
 * The same checks for enroll's ResolveDataDir, LockDataDir and AgentRunning. An empty argument
 * falls back to credential::DefaultDataDir, and the lock uses kLockFileName.
 */
#include "enroll/data_dir.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorin::enroll {
namespace {

using test::ScopedEnv;

TEST(ResolveDataDirTest, ExplicitDirectoryIsUsedAsTyped) {
  ScopedEnv data("QUORIN_AGENT_DATA", "/from/env");
  for (const char* dir : {"C:/Agent//data/", " ./data/ ", "rel\\x\\..\\"}) {
    // The explicit argument is returned as typed, even though the variable is set.
    EXPECT_EQ(ResolveDataDir(dir).value_or("<error>"), dir);
  }
}

TEST(ResolveDataDirTest, EmptyFallsBackToTheDefault) {
  {
    ScopedEnv data("QUORIN_AGENT_DATA", "x//data/");
#ifdef _WIN32
    EXPECT_EQ(ResolveDataDir("").value_or("<error>"), "x\\data");
#else
    // Cleaning comes from the default path, not from ResolveDataDir.
    EXPECT_EQ(ResolveDataDir("").value_or("<error>"), "x/data");
#endif
  }
#ifdef _WIN32
  ScopedEnv data("QUORIN_AGENT_DATA", std::nullopt);
  ScopedEnv app("AppData", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const char* want = "%userprofile% is not defined";
#else
  ScopedEnv data("QUORIN_AGENT_DATA", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const char* want = "$HOME is not defined";
#endif
  auto dir = ResolveDataDir("");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), want);
}

// Also after the lock file was removed (on Windows: an attempt to), as
// someone tidying up the directory might.
TEST(LockDataDirTest, OneHolderNamedByItsDirectory) {
  test::TempDir tmp;
  const std::string want =
      "another quorin-agent is already running with data directory " +
      tmp.path();
  // value_or(true) counts an error as a failure.
  EXPECT_FALSE(AgentRunning(tmp.path()).value_or(true));
  auto first = LockDataDir(tmp.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(AgentRunning(tmp.path()).value_or(false));
  // The same process is refused after the retries.
  auto second = LockDataDir(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), want);

  (void)fs::Remove(tmp.Join(kLockFileName));
  // Removing the lock file does not free the directory.
  second = LockDataDir(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), want);
  EXPECT_TRUE(AgentRunning(tmp.path()).value_or(false));

  *first = lock::FileLock();
  // Assigning an empty lock released the held one, so the directory can be locked again.
  EXPECT_FALSE(AgentRunning(tmp.path()).value_or(true));
  EXPECT_TRUE(LockDataDir(tmp.path()));
}

}  // namespace
}  // namespace quorin::enroll
