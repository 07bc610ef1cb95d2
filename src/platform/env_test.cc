/*
 * Checks the environment functions through ScopedEnv, which sets a variable (or unsets it for
 * nullopt) for one block. The final check in the first test expects the variable to be unset again
 * once those blocks end. The Windows and POSIX builds test different directory rules: AppData and
 * USERPROFILE on one side, XDG_CONFIG_HOME and HOME on the other. The host name, executable name,
 * OS and architecture are checked against the test binary's own build.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.h"

namespace quorin::env {
namespace {

using test::ScopedEnv;

TEST(EnvTest, GetTellsUnsetFromEmpty) {
  {
    ScopedEnv unset("QUORIN_ENV_TEST", std::nullopt);
    EXPECT_EQ(Get("QUORIN_ENV_TEST"), std::nullopt);
  }
  {
    // Set but empty must come back as an empty string, not nullopt.
    ScopedEnv empty("QUORIN_ENV_TEST", "");
    EXPECT_EQ(Get("QUORIN_ENV_TEST"), std::optional<std::string>(""));
  }
  {
    // The value is non-ASCII and over 300 characters, longer than the 128-character first buffer
    // of the Windows Get, so its resize loop and UTF-16 conversion are exercised.
    std::string value = "C:\\Users\\Jürgen\\データ " + std::string(300, 'x');
    ScopedEnv set("QUORIN_ENV_TEST", value);
    EXPECT_EQ(Get("QUORIN_ENV_TEST"), value);
  }
  EXPECT_EQ(Get("QUORIN_ENV_TEST"), std::nullopt);
}

#ifdef _WIN32
TEST(EnvTest, ConfigAndHomeDirsComeFromTheProfileVariables) {
  {
    ScopedEnv app("AppData", "C:\\Users\\ana\\AppData\\Roaming");
    ScopedEnv profile("USERPROFILE", "C:\\Users\\ana");
    EXPECT_EQ(UserConfigDir().value_or(""), "C:\\Users\\ana\\AppData\\Roaming");
    EXPECT_EQ(UserHomeDir().value_or(""), "C:\\Users\\ana");
  }
  ScopedEnv app("AppData", "");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(UserConfigDir().error().text(), "%AppData% is not defined");
  EXPECT_EQ(UserHomeDir().error().text(), "%userprofile% is not defined");
}
#else
TEST(EnvTest, ConfigDirPrefersAnAbsoluteXdgConfigHome) {
  struct Case {
    // A nullopt want means UserConfigDir must fail with the fixed message.
    std::optional<std::string> xdg, home, want;
  } cases[] = {
      {"/xdg/config", "/home/ana", "/xdg/config"},
      {"/xdg/config", std::nullopt, "/xdg/config"},
      {"relative/config", "/home/ana", "/home/ana/.config"},
      {"", "/home/ana", "/home/ana/.config"},
      {std::nullopt, "/home/ana", "/home/ana/.config"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserConfigDir();
    if (c.want) {
      EXPECT_EQ(dir.value_or("error"), *c.want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text(),
                "neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
  }
}

TEST(EnvTest, HomeDirIsHome) {
  {
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(UserHomeDir().value_or(""), "/home/ana");
  }
  // An empty HOME and an unset HOME must both give the same error.
  for (auto value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    auto dir = UserHomeDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "$HOME is not defined");
  }
}
#endif

TEST(EnvTest, MachineFacts) {
  auto host = Hostname();
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_FALSE(host->empty());

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
#ifdef _WIN32
  // The executable is expected to be the test binary, platform_test.
  EXPECT_TRUE(exe->ends_with("\\platform_test.exe")) << *exe;
  EXPECT_STREQ(OsName(), "windows");
  EXPECT_STREQ(ArchName(), "amd64");
#else
  EXPECT_TRUE(exe->ends_with("/platform_test")) << *exe;
  EXPECT_STREQ(OsName(), "linux");
#if defined(__x86_64__)
  EXPECT_STREQ(ArchName(), "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(ArchName(), "arm64");
#endif
#endif
}

}  // namespace
}  // namespace quorin::env
