/*
 * Tests the frpc location rules by running the injectable decision against a table of fake hosts,
 * so both the Windows and the POSIX path rules are exercised on any machine. Each row combines a
 * rule set with a fake variable, executable path and set of existing files. Separate tests cover a
 * failing executable lookup, the extension scan, and the real entry point on this host.
 */
#include "frpc/locate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"

namespace quorin::frpc {
namespace {

using internal::LocateEnv;
using internal::resolveBinaryPathIn;

// A host with the given path rules, executable and existing files.
LocateEnv host(LocateEnv rules, std::optional<std::string> env_path,
               Result<std::string> exe, std::set<std::string> files) {
  rules.EnvPath = std::move(env_path);
  // Both lambdas capture by copy, so the returned env outlives the arguments. A path exists only
  // if it is spelled exactly like a member of files.
  rules.ExecutablePath = [exe] { return exe; };
  rules.Exists = [files](const std::string& p) { return files.contains(p); };
  return rules;
}

// Rebuilds resolveBinaryPathIn's message verbatim, so the two texts must change together.
std::string notFound(const std::string& candidate) {
  return "frpc not found beside agent (" + candidate +
         "); set QUORIN_FRPC_PATH or --frpc";
}

// An empty want_error means success is expected and want_path is compared; otherwise the error
// text must equal want_error.
struct Case {
  const char* label;
  bool windows;
  std::string explicit_path;
  std::optional<std::string> env_path;
  std::string exe;
  std::set<std::string> files;
  std::string want_path;   // when it succeeds
  std::string want_error;  // when it fails
};

TEST(ResolveBinaryPath, Decision) {
  // Rows whose files set is empty yet which expect a path show that option and variable values are
  // never checked. In "win_missing" only "C:\agent\frpc" exists, but the ".exe" suffix selects
  // "C:\agent\frpc.exe", so the lookup fails.
  const Case cases[] = {
      // Option and environment: cleaned, never checked.
      {"win_option_cleaned", true, "C:/tools//frpc.exe", std::nullopt,
       "C:\\agent\\quorin-agent.exe", {}, "C:\\tools\\frpc.exe", ""},
      {"win_option_relative", true, "bin\\..\\frpc.exe", std::nullopt,
       "C:\\agent\\quorin-agent.exe", {}, "frpc.exe", ""},
      {"posix_option_cleaned", false, "/opt//frp/./bin/../frpc/",
       std::nullopt, "/usr/bin/quorin-agent", {}, "/opt/frp/frpc", ""},
      {"option_beats_env", false, "./frpc", "/env/frpc", "/a/agent", {},
       "frpc", ""},
      {"win_env_cleaned", true, "", "D:/frp//frpc.exe",
       "C:\\agent\\quorin-agent.exe", {"C:\\agent\\frpc.exe"},
       "D:\\frp\\frpc.exe", ""},
      {"posix_env_unchecked", false, "", "/nowhere/frpc", "/a/agent", {},
       "/nowhere/frpc", ""},
      // Beside the executable.
      {"win_empty_env_is_unset", true, "", "", "C:\\agent\\quorin-agent.exe",
       {"C:\\agent\\frpc.exe"}, "C:\\agent\\frpc.exe", ""},
      {"win_exe", true, "", std::nullopt, "C:\\agent\\quorin-agent.exe",
       {"C:\\agent\\frpc.exe"}, "C:\\agent\\frpc.exe", ""},
      {"win_upper_exe_no_extension", true, "", std::nullopt,
       "C:\\agent\\quorin-agent.EXE", {"C:\\agent\\frpc"}, "C:\\agent\\frpc",
       ""},
      {"win_dot_in_folder_only", true, "", std::nullopt, "C:\\my.tools\\agent",
       {"C:\\my.tools\\frpc"}, "C:\\my.tools\\frpc", ""},
      {"win_share", true, "", std::nullopt,
       "\\\\server\\share\\agent\\quorin-agent.exe",
       {"\\\\server\\share\\agent\\frpc.exe"},
       "\\\\server\\share\\agent\\frpc.exe", ""},
      {"posix_beside", false, "", std::nullopt, "/usr/local/bin/quorin-agent",
       {"/usr/local/bin/frpc"}, "/usr/local/bin/frpc", ""},
      {"posix_exe_suffix", false, "", std::nullopt, "/opt/a/agent.exe",
       {"/opt/a/frpc.exe"}, "/opt/a/frpc.exe", ""},
      {"posix_backslash_stops_scan", false, "", std::nullopt,
       "/opt/x.exe\\agent", {"/opt/frpc"}, "/opt/frpc", ""},
      // Missing candidate: the full candidate path in the message.
      {"win_missing", true, "", std::nullopt, "C:\\agent\\quorin-agent.exe",
       {"C:\\agent\\frpc"}, "", notFound("C:\\agent\\frpc.exe")},
      {"win_missing_upper", true, "", "", "C:\\agent\\quorin-agent.EXE", {},
       "", notFound("C:\\agent\\frpc")},
      {"posix_missing", false, "", std::nullopt, "/usr/bin/quorin-agent", {},
       "", notFound("/usr/bin/frpc")},
  };
  for (const Case& c : cases) {
    // Names the failing row, since every row shares one test body.
    SCOPED_TRACE(c.label);
    const LocateEnv env =
        host(c.windows ? internal::windowsPathRules()
                       : internal::posixPathRules(),
             c.env_path, c.exe, c.files);
    const Result<std::string> got =
        resolveBinaryPathIn(c.explicit_path, env);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want_path);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.want_error);
    }
  }
}

TEST(ResolveBinaryPath, ExecutablePathErrorPassesUnchanged) {
  const LocateEnv env =
      host(internal::windowsPathRules(), std::nullopt,
           std::unexpected(Error("readlink /proc/self/exe: gone",
                                 ErrorKind::kNotExist)),
           {});
  // The error must pass through with its kind kept, not be turned into the not-found message.
  const Result<std::string> got = resolveBinaryPathIn("", env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "readlink /proc/self/exe: gone");
  EXPECT_TRUE(got.error().Is(ErrorKind::kNotExist));
}

TEST(CandidateName, ExtensionScan) {
  const struct {
    std::string exe, want;
  } cases[] = {
      {"C:\\agent\\quorin-agent.exe", "frpc.exe"},
      {"C:\\agent\\quorin-agent.EXE", "frpc"},
      {"C:\\agent\\quorin-agent.Exe", "frpc"},
      {"C:\\agent\\quorin-agent.exe.bak", "frpc"},
      {"C:\\my.tools\\agent", "frpc"},
      {"/opt/my.exe/agent", "frpc"},
      {"agent.exe", "frpc.exe"},
      {".exe", "frpc.exe"},
      {"agent", "frpc"},
      {"", "frpc"},
      {"C:/x/agent.exe", "frpc.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::candidateName(c.exe), c.want) << c.exe;
  }
}

// The real entry point with this host's rules: an explicit path is only
// cleaned; without one, the answer depends on whether frpc sits beside the
// test binary.
TEST(ResolveBinaryPath, HostRules) {
  Result<std::string> got = ResolveBinaryPath("some//dir/./frpc");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, fs::CleanPath("some//dir/./frpc"));

  // This branch applies only when the variable is unset or empty, since otherwise its value would
  // be returned. The expected candidate is rebuilt with the same host functions.
  if (env::Get("QUORIN_FRPC_PATH").value_or("").empty()) {
    Result<std::string> exe = env::ExecutablePath();
    ASSERT_TRUE(exe) << exe.error().text();
    const std::string candidate = fs::JoinPath(
        fs::DirName(*exe), internal::candidateName(*exe));
    got = ResolveBinaryPath("");
    // Whether frpc sits beside the test binary varies by machine, so either outcome passes if it
    // matches the candidate.
    if (fs::Stat(candidate)) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, candidate);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), notFound(candidate));
    }
  }
}

}  // namespace
}  // namespace quorin::frpc
