#include "frpc/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/writer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/fake_frpc.h"
#include "support/locked_writer.h"
#include "support/process_alive.h"
#include "support/wait.h"

namespace quorin::frpc {
namespace {

using namespace std::chrono_literals;
using test::LockedWriter;
using test::WaitFor;

// Drops the leading "time=... " of every record.
std::string StripTimes(std::string_view records) {
  // Every line comes out with a trailing '\n', even a last line that had none; e.g. "time=X
  // level=INFO msg=a" becomes "level=INFO msg=a\n".
  std::string out;
  while (!records.empty()) {
    size_t end = records.find('\n');
    std::string_view line = records.substr(0, end);
    // With no newline left, the rest is the last line and the loop ends after it.
    records.remove_prefix(end == std::string_view::npos ? records.size()
                                                        : end + 1);
    if (line.starts_with("time=")) {
      size_t sp = line.find(' ');
      // A time field with no space after it leaves an empty line.
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

// A child whose end the test decides. Kill and cancellation end it like
// SIGKILL unless the test makes Kill fail or the child slow to die.
class FakeChild : public process::Child {
 public:
  // `started` is only reported back by Started(); on_cancel_ registers OnCancel on `stop`, which
  // runs at once if a stop was already requested.
  explicit FakeChild(std::stop_token stop, bool started)
      : started_(started), on_cancel_(std::move(stop), OnCancel{this}) {}

  // Blocks until Exit, Kill or cancellation sets a result, then marks the child reaped so any
  // later Kill reports kProcessFinished.
  Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    reaped_ = true;
    return *result_;
  }

  // Every call is counted, even a failing one. A set kill error wins first, then a reaped child
  // reports kProcessFinished. Otherwise the child ends only if dies_on_kill_ is set; if not, Kill
  // succeeds and the child lives on until Exit.
  Status Kill() override {
    std::lock_guard lock(mu_);
    ++kills_;
    if (kill_error_) return Fail(*kill_error_);
    if (reaped_) {
      return Fail("process already finished", ErrorKind::kProcessFinished);
    }
    if (dies_on_kill_) finishLocked(Fail("signal: killed"));
    return {};
  }

  // Like Kill: ending takes the fake no time.
  Status Terminate(std::chrono::milliseconds,
                   std::chrono::milliseconds) override {
    return Kill();
  }

  bool Started() const override { return started_; }
  int64_t Pid() const override { return 4242; }

  // Ends the child on its own with `status`.
  void Exit(Status status) {
    std::lock_guard lock(mu_);
    finishLocked(std::move(status));
  }

  void SetKillError(Error e) {
    std::lock_guard lock(mu_);
    kill_error_ = std::move(e);
  }
  void SetDiesOnKill(bool dies) {
    std::lock_guard lock(mu_);
    dies_on_kill_ = dies;
  }
  int kills() {
    std::lock_guard lock(mu_);
    return kills_;
  }
  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  // Runs when the launch token's stop is requested. It records the cancellation and, unless the
  // test made the child slow to die, ends it as killed.
  struct OnCancel {
    FakeChild* child;
    void operator()() const noexcept {
      std::lock_guard lock(child->mu_);
      child->cancelled_ = true;
      if (child->dies_on_kill_) child->finishLocked(Fail("signal: killed"));
    }
  };

  // The first result wins, so a later Exit or kill leaves what Wait returns unchanged. The caller
  // holds mu_.
  void finishLocked(Status status) {
    if (!result_) result_ = std::move(status);
    cv_.notify_all();
  }

  const bool started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
  bool reaped_ = false;
  // True by default, so Kill and cancellation end the child unless a test calls
  // SetDiesOnKill(false).
  bool dies_on_kill_ = true;
  bool cancelled_ = false;
  int kills_ = 0;
  std::optional<Error> kill_error_;
  std::stop_callback<OnCancel> on_cancel_;  // last: may fire at once
};

class FakeLauncher : public process::Launcher {
 public:
  // A set launch error fails first, then an already stopped token fails with "context canceled";
  // neither case records anything. Otherwise the command is recorded and a new FakeChild tied to
  // `stop` goes both to the caller and to children_.
  Result<std::shared_ptr<process::Child>> Launch(
      const process::Command& cmd, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    if (launch_error_) return Fail(*launch_error_);
    if (stop.stop_requested()) return Fail("context canceled");
    commands_.push_back(cmd);
    // Each child keeps the started_ value that held at its own launch.
    auto child = std::make_shared<FakeChild>(stop, started_);
    children_.push_back(child);
    return child;
  }

  // Always returns a failure, so any call from the supervisor would show up as an error.
  process::RunResult RunCollect(const std::string&,
                                const std::vector<std::string>&,
                                std::chrono::milliseconds,
                                std::stop_token) override {
    return {Fail("not used"), ""};
  }

  // Counts successful launches only, because failed ones never reach children_.
  size_t launches() {
    std::lock_guard lock(mu_);
    return children_.size();
  }
  std::shared_ptr<FakeChild> child(size_t i) {
    std::lock_guard lock(mu_);
    return children_.at(i);
  }
  process::Command command(size_t i) {
    std::lock_guard lock(mu_);
    return commands_.at(i);
  }
  void SetLaunchError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    launch_error_ = std::move(e);
  }
  void SetStarted(bool started) {
    std::lock_guard lock(mu_);
    started_ = started;
  }

 private:
  std::mutex mu_;
  std::vector<process::Command> commands_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  std::optional<Error> launch_error_;
  bool started_ = true;
};

// Once only the launcher holds the child, its watcher has handled the exit.
// A template, for the count must be read through the caller's own pointer:
// a converted copy would add one.
template <class C>
void WaitHandled(const std::shared_ptr<C>& child) {
  ASSERT_TRUE(WaitFor([&] { return child.use_count() == 2; }))
      << "watcher did not finish";  // the launcher's and ours
}

class ManagerFakeTest : public ::testing::Test {
 protected:
  // The logger's clock is fixed at the epoch, which keeps the time field constant. Now reads
  // now_ms_, so scheduled restarts come due only through Advance.
  ManagerFakeTest()
      : logger_(&log_, [] { return std::chrono::system_clock::time_point{}; }) {
    Manager::Options opts;
    opts.Launcher = &launcher_;
    opts.Now = [this] {
      return std::chrono::steady_clock::time_point{} +
             std::chrono::milliseconds(now_ms_.load());
    };
    // The program must exist: the supervisor checks it before launching.
    m_ = NewManager(env::ExecutablePath().value(), &logger_, nullptr,
                    std::move(opts));
  }

  // The log records without their time field.
  std::string Records() { return StripTimes(log_.text()); }

  void Advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }

  LockedWriter log_;
  Logger logger_;
  FakeLauncher launcher_;
  // Starts at 1000 s past the steady clock's zero; tests only move it forward.
  std::atomic<int64_t> now_ms_{1'000'000};
  std::stop_source shutdown_;
  std::unique_ptr<Manager> m_;
};

// Pins the schedule: 5 s for failure counts up to 1, negative ones included; the delay doubles per
// extra failure (2 gives 10 s, 6 gives 160 s). From 7 failures up to INT64_MAX it is capped at 300
// s, because 5 s·2^6 = 320 s would pass the cap.
TEST(RestartDelayTest, DoublesFromFiveSecondsUpToFiveMinutes) {
  struct Case {
    int64_t failures;
    std::chrono::seconds delay;
  } cases[] = {{-3, 5s}, {0, 5s},   {1, 5s},   {2, 10s}, {3, 20s},
               {4, 40s}, {5, 80s},  {6, 160s}, {7, 300s}, {8, 300s},
               {64, 300s}, {INT64_MAX, 300s}};
  for (const Case& c : cases) {
    EXPECT_EQ(Manager::restartDelay(c.failures), c.delay) << c.failures;
  }
}

// Checks the fan-out. A given log writer alone gets the raw chunk. Otherwise OneObject sends it
// only to Err, and separate streams get it in Out-then-Err order. Colour escapes are stripped for
// a stream not marked as a terminal.
TEST(CombinedWriterTest, GivenWriterAloneElseStdoutThenStderr) {
  std::vector<std::string> order;
  // Each write is recorded as "name:data" in the shared vector before it fails, so the vector
  // shows which members the chunk reached.
  struct Recorder : Writer {
    Recorder(std::vector<std::string>* order, std::string name)
        : order(order), name(std::move(name)) {}
    std::vector<std::string>* order;
    std::string name;
    bool fail = false;
    Status Write(std::string_view data) override {
      order->push_back(name + ":" + std::string(data));
      if (fail) return Fail("write " + name + ": broken pipe");
      return {};
    }
  };
  Recorder log(&order, "log");
  Recorder out(&order, "out");
  Recorder err(&order, "err");

  internal::AgentStreams terminals{.Out = &out,
                                   .Err = &err,
                                   .OutTerminal = true,
                                   .ErrTerminal = true};
  // A front end's writer takes the output as it comes.
  for (bool one_object : {false, true}) {
    order.clear();
    internal::AgentStreams streams = terminals;
    streams.OneObject = one_object;
    // With a log writer given, the stream flags make no difference, whether OneObject is set or
    // not.
    ASSERT_TRUE(
        internal::CombinedWriter(&log, streams)->Write("\x1b[1mcolour"));
    EXPECT_EQ(order, std::vector<std::string>{"log:\x1b[1mcolour"});
  }

  // One window (or pipe, or file) behind both streams shows each chunk once;
  // a stream that is no terminal gets no colour sequences.
  order.clear();
  internal::AgentStreams one_pipe{.Out = &out, .Err = &err, .OneObject = true};
  ASSERT_TRUE(internal::CombinedWriter(nullptr, one_pipe)
                  ->Write("\x1b[1;34mline\n\x1b[0m"));
  EXPECT_EQ(order, std::vector<std::string>{"err:line\n"});
  order.clear();
  internal::AgentStreams mixed{.Out = &out, .Err = &err, .ErrTerminal = true};
  ASSERT_TRUE(internal::CombinedWriter(nullptr, mixed)->Write("\x1b[0mx"));
  EXPECT_EQ(order, (std::vector<std::string>{"out:x", "err:\x1b[0mx"}));

  order.clear();
  auto both = internal::CombinedWriter(nullptr, terminals);
  ASSERT_TRUE(both->Write("b"));
  ASSERT_TRUE(both->Write("c"));
  EXPECT_EQ(order,
            (std::vector<std::string>{"out:b", "err:b", "out:c", "err:c"}));

  // A failing member keeps the chunk from the members after it.
  order.clear();
  // From here on Out fails, so Err, which comes after it, must not be written.
  out.fail = true;
  Status st = both->Write("d");
  ASSERT_FALSE(st);
  // The member's error comes back unwrapped.
  EXPECT_EQ(st.error().text(), "write out: broken pipe");
  EXPECT_EQ(order, std::vector<std::string>{"out:d"});
}

// Args hold only "-c" and the config path. The output writer is set even though the fixture passed
// no output writer to NewManager.
TEST_F(ManagerFakeTest, LaunchesProgramWithConfigArgumentsOnly) {
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "/data/frpc.toml"));
  process::Command cmd = launcher_.command(0);
  EXPECT_EQ(cmd.Path, m_->BinaryPath);
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{"-c", "/data/frpc.toml"}));
  EXPECT_NE(cmd.Output, nullptr);
  EXPECT_TRUE(m_->Running());
}

TEST_F(ManagerFakeTest, CleanExitIsRescheduledWithoutExitRecord) {
  // A new supervisor has no schedule: the first MaybeRestart starts at once.
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
  ASSERT_EQ(launcher_.launches(), 1u);
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
  EXPECT_EQ(launcher_.launches(), 1u) << "a running child is left alone";

  auto first = launcher_.child(0);
  // A clean exit still counts for the schedule: the record shows failures=1 and a 5 s delay, with
  // no WARN line.
  first->Exit({});
  WaitHandled(first);
  EXPECT_FALSE(m_->Running());
  EXPECT_EQ(Records(),
            "level=INFO msg=\"frpc restart scheduled\" after=5s failures=1\n");

  // 4999 ms after the exit the restart is 1 ms early; one more millisecond reaches exactly 5 s,
  // which is enough to launch.
  Advance(4999ms);
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
  EXPECT_EQ(launcher_.launches(), 1u) << "before the scheduled instant";
  Advance(1ms);
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
  EXPECT_EQ(launcher_.launches(), 2u) << "at the scheduled instant";
  EXPECT_TRUE(m_->Running());
}

// Each round advances 10 s, past any pending schedule, then starts a child that fails. Every start
// resets the count, so each failure logs failures=1 and 5 s, never 10 s.
TEST_F(ManagerFakeTest, FailedExitLogsErrorAndEveryStartResetsTheCount) {
  for (int round = 0; round < 3; ++round) {
    Advance(10s);
    ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
    auto child = launcher_.child(round);
    child->Exit(Fail("exit status 1"));
    WaitHandled(child);
  }
  const std::string once =
      "level=WARN msg=\"frpc exited\" err=\"exit status 1\"\n"
      "level=INFO msg=\"frpc restart scheduled\" after=5s failures=1\n";
  EXPECT_EQ(Records(), once + once + once);
}

TEST_F(ManagerFakeTest, ExitAfterStopChangesNothing) {
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "cfg"));
  auto child = launcher_.child(0);
  // The child survives Stop, so its exit reaches the watcher after Stop; that late exit must log
  // nothing and schedule nothing.
  child->SetDiesOnKill(false);  // ends only later, on its own
  ASSERT_TRUE(m_->Stop());
  EXPECT_FALSE(m_->Running());
  EXPECT_TRUE(child->cancelled()) << "Stop cancels the child's context";

  child->Exit(Fail("exit status 3"));
  WaitHandled(child);
  EXPECT_EQ(Records(), "");
  // Nothing was scheduled: MaybeRestart starts at once.
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
  EXPECT_EQ(launcher_.launches(), 2u);
}

TEST_F(ManagerFakeTest, ShutdownKillsChildSilently) {
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "cfg"));
  auto child = launcher_.child(0);
  // Requesting stop on the token given to Start cancels the child through its stop callback; the
  // watcher sees the kill and logs nothing.
  shutdown_.request_stop();
  WaitHandled(child);
  EXPECT_TRUE(child->cancelled());
  EXPECT_FALSE(m_->Running());
  EXPECT_EQ(Records(), "");
  // A start under the ended context fails and changes nothing.
  Status st = m_->MaybeRestart(shutdown_.get_token(), "cfg");
  ASSERT_FALSE(st);
  // Matches the text FakeLauncher returns for a token already stopped.
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_FALSE(m_->Running());
}

TEST_F(ManagerFakeTest, StartReplacesRunningChildAndOldWatcherStaysOut) {
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "old"));
  auto old_child = launcher_.child(0);
  // The old watcher sees its exit only after a newer child exists, and must neither clear Running
  // nor log.
  old_child->SetDiesOnKill(false);  // slow to die: ends after the new start
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "new"));
  // Start kills the running child exactly once before launching the new one.
  EXPECT_EQ(old_child->kills(), 1);
  ASSERT_EQ(launcher_.launches(), 2u);
  // Args are {"-c", path}, so index 1 is the config path.
  EXPECT_EQ(launcher_.command(1).Args[1], "new");

  old_child->Exit(Fail("exit status 9"));
  WaitHandled(old_child);
  EXPECT_TRUE(m_->Running()) << "old watcher touched the new child's state";
  EXPECT_EQ(Records(), "");

  // The new child's own exit is still noticed.
  auto new_child = launcher_.child(1);
  new_child->Exit({});
  WaitHandled(new_child);
  EXPECT_FALSE(m_->Running());
  EXPECT_EQ(Records(),
            "level=INFO msg=\"frpc restart scheduled\" after=5s failures=1\n");

  // After a handled exit, Start launches without any kill.
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "new"));
  // That child was already handled, so replacing it needs no kill.
  EXPECT_EQ(new_child->kills(), 0);
  EXPECT_TRUE(m_->Running());
}

TEST_F(ManagerFakeTest, StopKillOutcomes) {
  // No child at all.
  EXPECT_TRUE(m_->Stop());

  // Already finished counts as stopped, also when wrapped.
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "cfg"));
  // The finished error comes wrapped in a "kill: " prefix; Stop succeeding shows the
  // kProcessFinished kind is still found through it.
  launcher_.child(0)->SetKillError(Error::Prefix(
      "kill: ", Error("process already finished", ErrorKind::kProcessFinished)));
  EXPECT_TRUE(m_->Stop());

  // Any other kill error is returned, with the state cleared all the same,
  // and Start then launches nothing.
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "cfg"));
  auto child = launcher_.child(1);
  child->SetKillError(Error("kill: access denied"));
  // Start stops the running child first. The kill error ends Start before any launch, so launches
  // stays at 2.
  Status st = m_->Start(shutdown_.get_token(), "cfg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "kill: access denied");
  EXPECT_FALSE(m_->Running());
  EXPECT_EQ(launcher_.launches(), 2u);
  // The context is cancelled despite the kill error, and the fake dies on cancellation, so its
  // watcher still finishes.
  EXPECT_TRUE(child->cancelled());
  WaitHandled(child);  // the cancelled context ended it
  EXPECT_EQ(Records(), "");
}

TEST_F(ManagerFakeTest, FailedStartsChangeNothing) {
  // Points at a path that does not exist, so the program check fails before the launcher is ever
  // called.
  auto missing = NewManager(
      (std::filesystem::temp_directory_path() / "no-such-frpc").string(),
      &logger_, nullptr, {.Launcher = &launcher_});
  Status st = missing->Start(shutdown_.get_token(), "cfg");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("frpc binary: ")) << st.error().text();
  // The error carries the "frpc binary: " prefix and keeps the kNotExist kind.
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist));
  EXPECT_FALSE(missing->Running());
  EXPECT_EQ(launcher_.launches(), 0u);

  launcher_.SetLaunchError(Error("fork/exec frpc: exec format error"));
  st = m_->MaybeRestart(shutdown_.get_token(), "cfg");
  ASSERT_FALSE(st);
  // A launch error passes through unchanged.
  EXPECT_EQ(st.error().text(), "fork/exec frpc: exec format error");
  EXPECT_FALSE(m_->Running());

  // A failed start schedules nothing: the next call tries again at once.
  launcher_.SetLaunchError(std::nullopt);
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), "cfg"));
  EXPECT_TRUE(m_->Running());
}

TEST_F(ManagerFakeTest, HandleWithoutProcessIsNotRunning) {
  // A handle whose Started() is false counts as not running, and Stop does not call Kill on it.
  launcher_.SetStarted(false);
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "cfg"));
  EXPECT_FALSE(m_->Running());
  EXPECT_TRUE(m_->Stop());
  EXPECT_EQ(launcher_.child(0)->kills(), 0) << "nothing to kill";
}

TEST_F(ManagerFakeTest, DestructionStopsChildAndJoinsWatcher) {
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), "cfg"));
  auto child = launcher_.child(0);
  // Destruction cancels the child and joins the watcher before reset returns, so the count is
  // checked at once, without polling.
  m_.reset();
  EXPECT_TRUE(child->cancelled());
  EXPECT_EQ(child.use_count(), 2) << "watcher still holds the child";
  EXPECT_EQ(Records(), "");
}

// The real launcher, keeping every handle so tests can see how each child
// ended.
class RecordingLauncher : public process::Launcher {
 public:
  // Delegates to the default launcher and keeps only successful handles, so children() lists every
  // started child in launch order. Holding them gives the launcher's share that WaitHandled
  // counts.
  Result<std::shared_ptr<process::Child>> Launch(
      const process::Command& cmd, std::stop_token stop) override {
    auto child = process::DefaultLauncher().Launch(cmd, std::move(stop));
    if (child) {
      std::lock_guard lock(mu_);
      children_.push_back(*child);
    }
    return child;
  }
  process::RunResult RunCollect(const std::string& path,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds limit,
                                std::stop_token stop) override {
    // Passes straight through to the default launcher.
    return process::DefaultLauncher().RunCollect(path, args, limit, stop);
  }

  std::vector<std::shared_ptr<process::Child>> children() {
    std::lock_guard lock(mu_);
    return children_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<process::Child>> children_;
};

class ManagerProcessTest : public test::FakeFrpcTest {
 protected:
  void SetUp() override {
    test::FakeFrpcTest::SetUp();
    Put("frpc.toml", "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n");
    config_ = Path("frpc.toml");
    m_ = NewManager(frpc_, &logger_, nullptr, {.Launcher = &launcher_});
  }

  std::string Records() { return StripTimes(log_.text()); }

  // Writes a program file (a wrapper script) in the scratch folder; its path.
  std::string Script(const std::string& name, const std::string& text) {
    // Mode 0700 lets the script be executed where file modes apply.
    EXPECT_TRUE(fs::WriteFile(Path(name), text, 0700));
    return Path(name);
  }

  // The killed status on this platform.
  static std::string Killed() {
    // The status Wait should report after a kill: "exit status 1" on Windows, the signal
    // elsewhere.
    return std::string(env::OsName()) == "windows" ? "exit status 1"
                                                   : "signal: killed";
  }

  test::LockedWriter log_;
  Logger logger_{&log_};
  RecordingLauncher launcher_;
  std::stop_source shutdown_;
  std::string config_;
  std::unique_ptr<Manager> m_;
};

TEST_F(ManagerProcessTest, OwnExitIsLoggedAndRescheduled) {
  struct Case {
    int exit;
    std::string records;
  } cases[] = {
      {0, "level=INFO msg=\"frpc restart scheduled\" after=5s failures=1\n"},
      {7,
       "level=WARN msg=\"frpc exited\" err=\"exit status 7\"\n"
       "level=INFO msg=\"frpc restart scheduled\" after=5s failures=1\n"},
  };
  std::string want;
  size_t n = 0;
  for (const Case& c : cases) {
    Control("run.exit_after_ms=50\nrun.exit=" + std::to_string(c.exit) + "\n");
    ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
    auto child = launcher_.children().at(n++);
    WaitHandled(child);
    EXPECT_FALSE(m_->Running());
    want += c.records;
    EXPECT_EQ(Records(), want) << c.exit;
  }
  // The restart waits for its time.
  Control("");
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), config_));
  EXPECT_FALSE(m_->Running());
  EXPECT_EQ(launcher_.children().size(), n);
}

TEST_F(ManagerProcessTest, OutputGoesOnlyToItsWriterInWritingOrder) {
  test::LockedWriter out;
  m_ = NewManager(frpc_, &logger_, &out, {.Launcher = &launcher_});
  // Four chatter lines alternate between stdout and stderr, then "ready"; the writer must get them
  // in the order written.
  Control("run.chatter=4\nrun.output=ready\\n\n");
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  const std::string want = "out 0\nerr 1\nout 2\nerr 3\nready\n";
  EXPECT_TRUE(WaitFor([&] { return out.text() == want; })) << out.text();
  EXPECT_TRUE(m_->Running());
  ASSERT_TRUE(m_->Stop());
}

TEST_F(ManagerProcessTest, StopKillsEvenAChildThatIgnoresTermination) {
  // Its own child does not ignore it; Stop waits for both to be gone.
  Control("ignore_sigterm=1\nrun.spawn=1\n");
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  ASSERT_TRUE(m_->Running());
  std::vector<int64_t> linger = fake_.AwaitPids(1, "linger");
  ASSERT_EQ(linger.size(), 1u);
  ASSERT_TRUE(m_->Stop());
  EXPECT_FALSE(m_->Running()) << "false as soon as Stop returns";
  auto child = launcher_.children().at(0);
  EXPECT_FALSE(test::ProcessRunning(child->Pid()));
  EXPECT_FALSE(test::ProcessRunning(linger[0]));
  // The handle's own Wait reports the platform's kill status, not an exit code.
  Status st = child->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), Killed());
  WaitHandled(child);
  EXPECT_EQ(Records(), "");
  // Nothing scheduled: a restart may come at once.
  ASSERT_TRUE(m_->MaybeRestart(shutdown_.get_token(), config_));
  EXPECT_TRUE(m_->Running());
}

// A wrapper that runs the stand-in as its child (no exec), and the
// stand-in's own lingering child: a restart stops the whole tree before the
// new one starts, and never leaves two clients running.
TEST_F(ManagerProcessTest, RestartLeavesOneClientTree) {
#ifdef _WIN32
  const std::string wrapper =
      Script("frpc-wrapper.cmd", "@\"" + frpc_ + "\" %*\r\n");
#else
  const std::string wrapper = Script(
      "frpc-wrapper.sh", "#!/bin/sh\n\"" + frpc_ + "\" \"$@\"\nexit $?\n");
#endif
  m_ = NewManager(wrapper, &logger_, nullptr, {.Launcher = &launcher_});
  Control("run.spawn=1\n");
  // Every process of the n-th tree: the wrapper, the stand-in, its child.
  auto tree = [&](size_t n) {
    return std::vector<int64_t>{launcher_.children().at(n - 1)->Pid(),
                                fake_.AwaitPids(n, "run").at(n - 1),
                                fake_.AwaitPids(n, "linger").at(n - 1)};
  };
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  std::vector<int64_t> first = tree(1);
  // The second Start must end all three processes of the first tree before it returns.
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  for (int64_t pid : first) EXPECT_FALSE(test::ProcessRunning(pid)) << pid;
  std::vector<int64_t> second = tree(2);
  for (int64_t pid : second) EXPECT_TRUE(test::ProcessRunning(pid)) << pid;
  EXPECT_TRUE(m_->Running());
  // Destroying the supervisor ends the second tree too.
  m_.reset();
  for (int64_t pid : second) EXPECT_FALSE(test::ProcessRunning(pid)) << pid;
  EXPECT_EQ(Records(), "");
}

#ifndef _WIN32
// A process that left the group (setsid) and keeps the output pipe holds up
// neither the notice of the child's own exit nor a stop.
TEST_F(ManagerProcessTest, PipeHeldOutsideTheGroupHoldsUpNothing) {
  const std::string wrapper =
      Script("frpc-wrapper.sh", "#!/bin/sh\nsetsid sleep 60 &\necho $! >>\"" +
                                    Path("holders") + "\"\nexec \"" + frpc_ +
                                    "\" \"$@\"\n");
  m_ = NewManager(wrapper, &logger_, nullptr, {.Launcher = &launcher_});

  Control("run.exit_after_ms=50\n");
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  // The own exit after 50 ms is still noticed while the sleeper keeps the pipe open.
  WaitHandled(launcher_.children().at(0));
  EXPECT_EQ(Records(),
            "level=INFO msg=\"frpc restart scheduled\" after=5s failures=1\n");

  Control("");
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  // Stop must also return despite the pipe still being held.
  ASSERT_TRUE(m_->Stop());
  WaitHandled(launcher_.children().at(1));
  m_.reset();

  std::string holders = Content("holders");
  // Each line of holders is a sleeper pid, killed here so none outlives the test.
  for (size_t at = 0; at < holders.size();) {
    size_t end = holders.find('\n', at);
    if (end == std::string::npos) end = holders.size();
    // A malformed line parses as 0 and is skipped by the pid > 0 check.
    pid_t pid = static_cast<pid_t>(std::atol(holders.substr(at, end - at).c_str()));
    if (pid > 0) kill(pid, SIGKILL);
    at = end + 1;
  }
}
#endif

TEST_F(ManagerProcessTest, ShutdownKillsChildWithoutRecords) {
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  // Requesting stop on the token given to Start kills the real child without a Stop call.
  shutdown_.request_stop();
  auto child = launcher_.children().at(0);
  Status st = child->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), Killed());
  WaitHandled(child);
  EXPECT_FALSE(m_->Running());
  EXPECT_EQ(Records(), "");
}

TEST_F(ManagerProcessTest, StartStormLeavesOneChildAndNoStrayWatcher) {
  // Short-lived children, so own exits race with the storm's stops.
  Control("run.exit_after_ms=20\nrun.exit=2\n");
  for (int i = 0; i < 12; ++i) {
    switch (i % 3) {
      case 0: ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_)); break;
      case 1: ASSERT_TRUE(m_->Stop()); break;
      case 2: (void)m_->MaybeRestart(shutdown_.get_token(), config_); break;
    }
  }
  Control("");  // the last child runs until stopped
  ASSERT_TRUE(m_->Start(shutdown_.get_token(), config_));
  auto children = launcher_.children();
  // Every child but the newest must have had its exit handled.
  for (size_t i = 0; i + 1 < children.size(); ++i) WaitHandled(children[i]);
  EXPECT_TRUE(m_->Running()) << "an old watcher touched the newest child";

  const std::string before = Records();
  // Destruction must add no record, so no stopped child is reported as an exit.
  m_.reset();  // stops the last child and joins every watcher
  EXPECT_EQ(Records(), before) << "a stopped child was logged";
  for (const auto& child : children) {
    // Kill on every handle must report kProcessFinished: each child has been reaped.
    Status st = child->Kill();
    ASSERT_FALSE(st) << "child " << child->Pid() << " still running";
    EXPECT_TRUE(st.error().Is(ErrorKind::kProcessFinished));
  }
}

}  // namespace
}  // namespace quorin::frpc
