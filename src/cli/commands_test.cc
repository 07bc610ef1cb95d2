/*
 * Tests the command-line front end through RunMain, which gives back the exit status and what was
 * written to each stream. ServeRun is also driven with a fake service manager. The tests check
 * dispatch and the usage text, and that option errors and leftover words stop enroll and run
 * before any request, file or child process. They also check run's exit when there is no
 * credential. Temporary directories and scoped environment variables keep each test's data
 * directory separate.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "credential/store.h"
#include "platform/fs.h"
#include "support/run_main.h"
#include "support/scoped_env.h"
#include "support/service_manager.h"
#include "support/temp_dir.h"

namespace quorin::cli {
namespace {

using Outcome = test::MainOutcome;
using test::FakeServiceManager;
using test::RunMain;

TEST(UsageTest, IsTheFixedText) {
  std::string usage = UsageText();
  // 529 is the length of the whole text with version 1.0.0. Editing UsageText or changing the
  // version's length changes this number.
  EXPECT_EQ(usage.size(), 529u);
  EXPECT_TRUE(usage.starts_with("quorin-agent 1.0.0 (CLI)\n\nUsage:\n"));
  EXPECT_NE(usage.find("\n  QUORIN_AGENT_DATA   Data directory for credentials "
                       "and frpc config\n  QUORIN_FRPC_PATH    Path to frpc "
                       "binary\n"),
            std::string::npos);
}

// Each case's arguments start at the subcommand word. Extra words after "--help" or "version" are
// ignored, and both still exit 0.
TEST(MainTest, Dispatch) {
  const std::string usage = UsageText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"--help", "x"}, 0, "", usage},
      {{"version"}, 0, "1.0.0\n", ""},
      {{"version", "--bogus", "x"}, 0, "1.0.0\n", ""},
      {{"-help"}, 2, "", "unknown command \"-help\"\n" + usage},
      {{"HELP"}, 2, "", "unknown command \"HELP\"\n" + usage},
      {{"Version"}, 2, "", "unknown command \"Version\"\n" + usage},
      {{""}, 2, "", "unknown command \"\"\n" + usage},
      {{"dé\"p\\\x01"},
       2,
       "",
       "unknown command \"dé\\\"p\\\\\\x01\"\n" + usage},
  };
  for (const Case& c : cases) {
    Outcome got = RunMain(c.args);
    std::string trace = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.status, c.status) << trace;
    EXPECT_EQ(got.out, c.out) << trace;
    EXPECT_EQ(got.err, c.err) << trace;
  }
}

// What happens after a successful parse depends on the build: see
// install_systemd_*_test.cc.
TEST(InstallSystemdTest, OptionErrorsComeFirst) {
  // The listing goes to err, with each option's name, its " string" marker and its help text on an
  // indented line.
  const std::string listing =
      "Usage of install-systemd:\n"
      "  -binary string\n    \tPath to quorin-agent binary\n"
      "  -data-dir string\n    \tAgent data directory\n"
      "  -user string\n    \tUser to run the service\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"install-systemd", "-h"}, 0, listing},
      {{"install-systemd", "--user", "x", "--name", "y"},
       2,
       "flag provided but not defined: -name\n" + listing},
  };
  // "-h" exits 0 with only the listing. An unknown "--name" exits 2 with the error line first and
  // the listing after it.
  for (const Case& c : cases) {
    Outcome got = RunMain(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(EnrollTest, OptionErrorsComeBeforeAnyRequest) {
  // The listing follows the options' sorted order, data-dir then server then token, not the order
  // in which they were registered.
  const std::string listing =
      "Usage of enroll:\n"
      "  -data-dir string\n    \tAgent data directory\n"
      "  -server string\n    \tQuorin server base URL\n"
      "  -token string\n    \tOne-time enrollment token\n";
  const std::string required = "enroll requires --server and --token\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"enroll"}, 2, required},
      {{"enroll", "--server", "http://127.0.0.1:1"}, 2, required},
      {{"enroll", "--server=", "--token", "t"}, 2, required},
      {{"enroll", "now", "--server", "http://127.0.0.1:1", "--token", "t"},
       2,
       required},
      {{"enroll", "--help"}, 0, listing},
      {{"enroll", "--server", "s", "--tokn", "t"},
       2,
       "flag provided but not defined: -tokn\n" + listing},
      {{"enroll", "--server", "s", "---token", "t"},
       2,
       "bad flag syntax: ---token\n" + listing},
      {{"enroll", "--server", "s", "--token"},
       2,
       "flag needs an argument: -token\n" + listing},
  };
  for (const Case& c : cases) {
    Outcome got = RunMain(c.args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

// An unquoted path with a blank leaves its tail after the options: enroll
// and run (also as a service) stop there with a usage error, before a
// request, a file or a child; missing enroll options are told first.
TEST(OptionsOnlyTest, WordsLeftAfterTheOptionsStopEnrollAndRun) {
  test::TempDir tmp;
  // Creating "My" would show a data directory was made from the head of the path. The fs::Stat
  // checks after each case prove it never was.
  const std::string head = tmp.Join("My");  // of "My Data/qa"
  const std::string hint = " (put quotes around a path that contains spaces)";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"enroll", "--server", "http://127.0.0.1:1", "--token", "t",
        "--data-dir", head, "Data\\qa"},
       "unexpected argument \"Data\\qa\"" + hint + "\n"},
      {{"enroll", "stray", "--server", "http://127.0.0.1:1", "--token", "t"},
       "enroll requires --server and --token\n"},
      {{"enroll", "--server", "http://127.0.0.1:1", "stray", "--token", "t"},
       "enroll requires --server and --token\n"},
      {{"run", "--data-dir", head, "Data\\qa"},
       "unexpected argument \"Data\\qa\"" + hint + "\n"},
      {{"run", "--data-dir", head, "stray", "--frpc", "x"},
       "unexpected argument \"stray\"" + hint + "\n"},
  };
  for (const Case& c : cases) {
    Outcome got = RunMain(c.args);
    EXPECT_EQ(got.status, 2) << c.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_FALSE(fs::Stat(head)) << c.err;
  }

  // The same command line for a service: the code of a bad command line.
  FakeServiceManager scm;
  std::stop_source shutdown;
  StringWriter out, err;
  // The tick is set to zero seconds.
  service::Session session(scm, shutdown, /*tick=*/std::chrono::seconds(0));
  const std::vector<std::string> args = {"--data-dir", head, "Data\\qa"};
  service::Outcome outcome =
      internal::ServeRun(args, {&out, &err}, shutdown.get_token(), session);
  // Reporting STOPPED is the caller's job, as it is for a real service.
  session.Stopped(outcome);
  EXPECT_EQ(outcome.Code, kBadCommandLine);
  EXPECT_EQ(outcome.Message, "unexpected argument \"Data\\qa\"" + hint);
  EXPECT_EQ(err.text(), outcome.Message + "\n");
  EXPECT_FALSE(fs::Stat(head));
}

TEST(RunTest, NeedsACredential) {
  test::TempDir tmp;
  // An empty temporary directory holds no credential, so run fails with status 1 before starting
  // anything.
  Outcome got = RunMain({"run", "--data-dir", tmp.path()});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "credential not found (run enroll first)\n");

  // An empty --data-dir is the default data directory.
  test::ScopedEnv data("QUORIN_AGENT_DATA", tmp.path());
  got = RunMain({"run", "--data-dir="});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "credential not found (run enroll first)\n");

  // A misspelled option exits 2 and lists only run's two options.
  got = RunMain({"run", "--dta-dir", "x"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err,
            "flag provided but not defined: -dta-dir\n"
            "Usage of run:\n"
            "  -data-dir string\n    \tAgent data directory\n"
            "  -frpc string\n    \tPath to frpc binary\n");
}

}  // namespace
}  // namespace quorin::cli
