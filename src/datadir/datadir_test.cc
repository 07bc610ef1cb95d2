/*
 * Tests for choosing and locking the data directory. Default uses $QUORIN_AGENT_DATA, cleaned,
 * then a "quorin-agent" directory in the user's configuration directory, then ".quorin-agent" in
 * the home directory. Resolve returns a non-empty argument untouched. Lock and AgentRunning work
 * on the same lock of kLockFile. Nested ScopedEnv blocks decide which variables each call sees.
 */
#include "datadir/datadir.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorin::datadir {
namespace {

using test::ScopedEnv;

TEST(DefaultTest, ExplicitVariableIsCleanedNotTrimmed) {
  struct Case {
    std::string value, want;
  } cases[] = {
#ifdef _WIN32
      {"C:/Agent//data/", "C:\\Agent\\data"},
      {"C:\\Agent\\x\\..\\data\\.", "C:\\Agent\\data"},
      {"rel/./data", "rel\\data"},
      {" D:\\data ", " D:\\data "},
#else
      {"/agent//data/", "/agent/data"},
      {"/agent/x/../data/.", "/agent/data"},
      {"rel/./data", "rel/data"},
      {" /data ", " /data "},
#endif
  };
  for (const Case& c : cases) {
    ScopedEnv data("QUORIN_AGENT_DATA", c.value);
    // value_or turns a failure into a visible mismatch, not a crash.
    EXPECT_EQ(Default().value_or("<error>"), c.want) << c.value;
  }
}

#ifdef _WIN32
TEST(DefaultTest, FallsBackToAppDataThenProfile) {
  ScopedEnv data("QUORIN_AGENT_DATA", "");  // empty counts as unset
  {
    ScopedEnv app("AppData", "C:\\Users\\ana\\AppData\\Roaming");
    EXPECT_EQ(Default().value_or("<error>"),
              "C:\\Users\\ana\\AppData\\Roaming\\quorin-agent");
  }
  // With AppData unset, USERPROFILE is used; its trailing backslash does not survive the join.
  ScopedEnv app("AppData", std::nullopt);
  {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\ana\\");
    EXPECT_EQ(Default().value_or("<error>"),
              "C:\\Users\\ana\\.quorin-agent");
  }
  ScopedEnv profile("USERPROFILE", "");
  auto dir = Default();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "%userprofile% is not defined");
}
#else
TEST(DefaultTest, FallsBackToConfigDirThenHome) {
  ScopedEnv data("QUORIN_AGENT_DATA", "");  // empty counts as unset
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/");
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(Default().value_or("<error>"), "/xdg/quorin-agent");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/ana");
    // With HOME set, the configuration directory is $HOME/.config, so the ".quorin-agent" fallback
    // is never reached.
    EXPECT_EQ(Default().value_or("<error>"),
              "/home/ana/.config/quorin-agent");
  }
  ScopedEnv home("HOME", std::nullopt);
  auto dir = Default();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "$HOME is not defined");
}
#endif

TEST(ResolveTest, ExplicitDirectoryIsUsedAsTyped) {
  ScopedEnv data("QUORIN_AGENT_DATA", "/from/env");
  for (const char* dir : {"C:/Agent//data/", " ./data/ ", "rel\\x\\..\\"}) {
    // The explicit argument wins over the variable and keeps spaces, doubled slashes and "..".
    EXPECT_EQ(Resolve(dir).value_or("<error>"), dir);
  }
}

TEST(ResolveTest, EmptyFallsBackToTheDefault) {
  {
    ScopedEnv data("QUORIN_AGENT_DATA", "x//data/");
#ifdef _WIN32
    EXPECT_EQ(Resolve("").value_or("<error>"), "x\\data");
#else
    // An empty argument goes to Default, which cleans "x//data/".
    EXPECT_EQ(Resolve("").value_or("<error>"), "x/data");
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
  auto dir = Resolve("");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), want);
}

// Also after the lock file was removed (on Windows: an attempt to), as
// someone tidying up the directory might.
TEST(LockTest, OneHolderNamedByItsDirectory) {
  test::TempDir tmp;
  const std::string want =
      "another quorin-agent is already running with data directory " +
      tmp.path();
  // value_or(true) makes an error fail the check just as a wrong answer would.
  EXPECT_FALSE(AgentRunning(tmp.path()).value_or(true));
  auto first = Lock(tmp.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(AgentRunning(tmp.path()).value_or(false));
  // Even a second call from the same process is refused, after six attempts 20 ms apart.
  auto second = Lock(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), want);

  (void)fs::Remove(tmp.Join(kLockFile));
  // The lock still holds after its file is removed.
  second = Lock(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), want);
  EXPECT_TRUE(AgentRunning(tmp.path()).value_or(false));

  *first = lock::FileLock();
  // Replacing the held lock with an empty one releases it.
  EXPECT_FALSE(AgentRunning(tmp.path()).value_or(true));
  EXPECT_TRUE(Lock(tmp.path()));
}

}  // namespace
}  // namespace quorin::datadir
