// `run` as a service, driven through a stand-in for the service manager: the
// reports of a start that fails at each step, and of a loop that starts and
// is stopped. (The console run is tested end to end.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "credential/store.h"
#include "datadir/datadir.h"
#include "platform/fs.h"
#include "support/fake_frpc.h"
#include "support/scoped_env.h"
#include "support/service_manager.h"
#include "support/temp_dir.h"

namespace quorin::cli {
namespace {

using namespace std::chrono_literals;
using test::FakeServiceManager;

// A service's run of `run` with `args`, as the dispatcher makes it: the
// work, then STOPPED with its outcome.
struct Served {
  service::Outcome outcome;
  std::string err;
  std::vector<FakeServiceManager::Event> events;
};

Served serve(std::vector<std::string> args) {
  FakeServiceManager scm;
  std::stop_source shutdown;
  StringWriter out, err;
  service::Outcome outcome;
  {
    service::Session session(scm, shutdown, /*tick=*/0ms);
    outcome =
        internal::ServeRun(args, {&out, &err}, shutdown.get_token(), session);
    session.Stopped(outcome);
  }
  EXPECT_EQ(out.text(), "");
  return {outcome, err.text(), scm.events()};
}

class ServeRunTest : public ::testing::Test {
 protected:
  void enroll() {
    credential::Saved saved{"agent-1", "secret",
                            "http://127.0.0.1:1"};  // nothing listens there
    ASSERT_TRUE(credential::Save(data_, &saved));
  }

  test::TempDir tmp_;
  const std::string data_ = tmp_.Join("data");
  // Whatever the test runner's environment says.
  test::ScopedEnv no_data_{"QUORIN_AGENT_DATA", std::nullopt};
  test::ScopedEnv no_frpc_{"QUORIN_FRPC_PATH", std::nullopt};
};

TEST_F(ServeRunTest, StartupFailuresStopWithTheirCodeAndMessage) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    uint32_t code;
    std::string text;  // the message starts with it
  };
  std::optional<lock::FileLock> other_agent;
  const std::vector<Case> cases = {
      {"bad option",
       nullptr,
       {"--data", data_},
       kBadCommandLine,
       "flag provided but not defined: -data"},
      {"help request", nullptr, {"-h"}, kBadCommandLine, "Usage of run:"},
      {"not enrolled",
       nullptr,
       {"--data-dir", data_},
       kNoCredential,
       "credential not found (run enroll first)"},
      {"another agent",
       [&] {
         enroll();
         auto held = datadir::Lock(data_);
         ASSERT_TRUE(held);
         other_agent = std::move(*held);
       },
       {"--data-dir", data_},
       kDataDirInUse,
       "another quorin-agent is already running with data directory " + data_},
      {"credential gone from the directory",
       nullptr,
       {"--data-dir", data_},
       kNoCredential,
       "credential not found (run enroll first)"},
      {"no frpc beside the agent",
       [&] { enroll(); },
       {"--data-dir", data_},
       kNoFrpc,
       "frpc not found beside agent ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other_agent.reset();
    (void)fs::Remove(credential::Path(data_));
    if (c.setup) c.setup();
    const bool dir_exists = fs::Stat(data_).has_value();
    Served got = serve(c.args);
    EXPECT_EQ(got.outcome.Code, c.code);
    EXPECT_EQ(got.outcome.Message.rfind(c.text, 0), 0u) << got.outcome.Message;
    EXPECT_EQ(got.outcome.Message.find('\n'), std::string::npos);
    // The message goes to standard error too, and to the event log before
    // STOPPED carries the code.
    EXPECT_EQ(got.err, got.outcome.Message + "\n");
    EXPECT_EQ(got.events, (std::vector<FakeServiceManager::Event>{
                              {false, test::StartPending(1)},
                              {true, {}, c.code, got.outcome.Message},
                              {false, test::Stopped(c.code)}}));
    // And to agent.log, where the data directory is known and exists.
    const std::string log =
        fs::ReadFile(fs::JoinPath(data_, datadir::kLogFile)).value_or("");
    const std::string record = "level=WARN msg=\"service could not start\" "
                               "code=" + std::to_string(c.code) + " err=";
    EXPECT_EQ(log.find(record) != std::string::npos,
              dir_exists && c.code != kBadCommandLine)
        << log;
  }
}

TEST_F(ServeRunTest, LoopRunsUntilAStopRequestWithItsRecordsInTheLogFile) {
  enroll();
  FakeServiceManager scm;
  std::stop_source shutdown;
  StringWriter out, err;
  service::Session session(scm, shutdown, /*tick=*/0ms);
  service::Outcome outcome{99, "not returned"};
  const std::vector<std::string> args = {"--data-dir", data_, "--frpc",
                                         test::FakeFrpcPath()};
  std::thread work([&] {
    outcome =
        internal::ServeRun(args, {&out, &err}, shutdown.get_token(), session);
  });
  const bool started = scm.WaitForStatus([](const service::Status& s) {
    return s.CurrentState == service::State::kRunning;
  });
  EXPECT_TRUE(session.Handle(service::Control::kStop));
  work.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(outcome.Code, 0u) << outcome.Message;
  session.Stopped(outcome);
  EXPECT_EQ(scm.statuses(), (std::vector<service::Status>{
                                test::StartPending(1), test::Running(),
                                test::StopPending(1), test::Stopped(0)}));
  // Records go to the log file, none to the (absent) standard error.
  EXPECT_EQ(out.text() + err.text(), "");
  std::string log =
      fs::ReadFile(fs::JoinPath(data_, datadir::kLogFile)).value_or("");
  EXPECT_NE(
      log.find(" level=INFO msg=\"frpc version detected\" version=0.70.0\n"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace quorin::cli
