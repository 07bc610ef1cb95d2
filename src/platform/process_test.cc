#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/env.h"
#include "platform/fs.h"
#include "support/fake_frpc.h"
#include "support/process_alive.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace quorin::process {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
// What a child killed by TerminateProcess(..., 1) leaves.
constexpr const char* kKilled = "exit status 1";
#else
constexpr const char* kKilled = "signal: killed";
#endif

std::string Utf8(const fsys::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

fsys::path FromUtf8(const std::string& s) {
  return fsys::path(std::u8string(s.begin(), s.end()));
}

// Thread-safe sink whose Write fails from the `fail_at`-th call on.
class SinkWriter : public Writer {
 public:
  explicit SinkWriter(int fail_at = -1) : fail_at_(fail_at) {}
  Status Write(std::string_view data) override {
    int n = calls_++;
    if (fail_at_ >= 0 && n >= fail_at_) return Fail("sink broken");
    text_.append(data);
    return {};
  }
  int calls() const { return calls_; }
  const std::string& text() const { return text_; }

 private:
  int fail_at_;
  std::atomic<int> calls_{0};
  std::string text_;
};

// Each test gets a scratch folder with the stand-in steered from it, and a
// configuration file the stand-in accepts.
class ProcessTest : public test::FakeFrpcTest {
 protected:
  void SetUp() override {
    test::FakeFrpcTest::SetUp();
    Put("frpc.toml",
        "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n\n[[proxies]]\n"
        "name = \"web\"\ntype = \"http\"\nlocalPort = 80\n"
        "customDomains = [\"a.example.test\"]\n");
    config_ = Path("frpc.toml");
  }

  // Waits until the stand-in has logged `n` starts (in `mode`, or in any);
  // returns the pid of the last one.
  int64_t AwaitCalls(size_t n, std::string_view mode = {}) const {
    std::vector<int64_t> pids = fake_.AwaitPids(n, mode);
    if (pids.size() < n) {
      ADD_FAILURE() << "stand-in was not started";
      return -1;
    }
    return pids[n - 1];
  }

  // Waits until the stand-in has logged `n` lingering children (the `spawn`
  // key); returns the pid of the last one.
  int64_t AwaitLinger(size_t n) const {
    std::vector<int64_t> pids = fake_.AwaitPids(n, "linger");
    if (pids.size() < n) {
      ADD_FAILURE() << "the stand-in started no lingering child";
      return -1;
    }
    return pids[n - 1];
  }

  std::shared_ptr<Child> MustLaunch(const std::vector<std::string>& args,
                                    std::shared_ptr<Writer> out = nullptr,
                                    std::stop_token stop = {}) {
    auto child = Launch(Command{frpc_, args, std::move(out)}, std::move(stop));
    EXPECT_TRUE(child.has_value()) << child.error().text();
    return child ? *child : nullptr;
  }

  std::string config_;
};

TEST_F(ProcessTest, ExitStatusText) {
  struct Case {
    std::string control;
    std::string want;  // empty: success
  } cases[] = {
      {"", ""},
      {"exit=3\n", "exit status 3"},
      {"exit=255\n", "exit status 255"},
#ifdef _WIN32
      // NTSTATUS-sized codes are shown in hex.
      {"exit=3221225477\n", "exit status 0xc0000005"},
      {"exit=65535\n", "exit status 65535"},
      {"exit=65536\n", "exit status 0x10000"},
#endif
  };
  for (const Case& c : cases) {
    Control(c.control);
    auto out = std::make_shared<SinkWriter>();
    auto child = MustLaunch({"-v"}, out);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->Started());
    Status st = child->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.control;
      EXPECT_EQ(st.error().text(), c.want);
    }
    EXPECT_EQ(out->text(), "0.70.0\n");
    // A second Wait gives the same answer without waiting again.
    EXPECT_EQ(child->Wait().has_value(), st.has_value());
  }
}

TEST_F(ProcessTest, BothStreamsInWriteOrderAndStdinIsNull) {
  Control("chatter=6\nread_stdin=1\n");
  RunResult r = RunCollect(frpc_, {"-v"}, 30s);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().text();
  EXPECT_EQ(
      r.Output,
      "stdin: 0 bytes\nout 0\nerr 1\nout 2\nerr 3\nout 4\nerr 5\n0.70.0\n");
}

TEST_F(ProcessTest, ArgumentsArriveIntact) {
  Control("echo_argv=1\n");
  const std::vector<std::string> args = {
      "",
      " ",
      "a b",
      "say \"hi\"",
      "\"",
      "back\\",
      "two\\\\",
      "\\\"",
      "C:\\Program Files\\x y\\",
      "tab\there",
      "--flag=x y",
      "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xF0\x9F\x98\x80",
  };
  RunResult r = RunCollect(frpc_, args, 30s);
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  // The stand-in does not know this command line and fails after echoing.
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().text(), "exit status 1");
  EXPECT_EQ(r.Output.substr(0, want.size()), want);
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, "other");
}

TEST_F(ProcessTest, ProgramPathWithSpacesAndNonAscii) {
  fsys::path dir = FromUtf8(Path("dir with spaces \xC3\xBC"));
  fsys::create_directories(dir);
  fsys::path copy = dir / FromUtf8(frpc_).filename();
  fsys::copy_file(FromUtf8(frpc_), copy);
  RunResult r = RunCollect(Utf8(copy), {"-v"}, 30s);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().text();
  EXPECT_EQ(r.Output, "0.70.0\n");
}

TEST_F(ProcessTest, MissingProgramIsALaunchError) {
  std::string missing = fs::JoinPath(Path("nope"), "frpc");
  RunResult r = RunCollect(missing, {"-v"}, 30s);
  ASSERT_FALSE(r.Err.has_value());
#ifdef _WIN32
  EXPECT_EQ(r.Err.error().text().rfind("fork/exec " + missing + ": ", 0), 0u)
      << r.Err.error().text();
#else
  EXPECT_EQ(r.Err.error().text(),
            "fork/exec " + missing + ": no such file or directory");
#endif
  EXPECT_EQ(r.Output, "");
  EXPECT_FALSE(Launch(Command{missing, {}, nullptr}).has_value());
}

TEST_F(ProcessTest, CancellationKillsTheChild) {
  Control("ignore_sigterm=1\n");
  std::stop_source ctx;
  auto child = MustLaunch({"-c", config_}, nullptr, ctx.get_token());
  ASSERT_TRUE(child);
  int64_t pid = AwaitCalls(1);
  ctx.request_stop();
  Status st = child->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), kKilled);
  EXPECT_FALSE(test::ProcessAlive(pid));
}

TEST_F(ProcessTest, AlreadyCancelledContextStartsNothing) {
  std::stop_source ctx;
  ctx.request_stop();
  auto child = Launch(Command{frpc_, {"-v"}, nullptr}, ctx.get_token());
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "context canceled");
  RunResult r = RunCollect(frpc_, {"-v"}, 30s, ctx.get_token());
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(ProcessTest, KillBeforeAndAfterWait) {
  auto child = MustLaunch({"-c", config_});
  ASSERT_TRUE(child);
  AwaitCalls(1);
  EXPECT_TRUE(child->Kill().has_value());
  // Killing a child that has ended but has not been waited for is harmless.
  EXPECT_TRUE(child->Kill().has_value());
  Status st = child->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), kKilled);

  Status again = child->Kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kProcessFinished));
  EXPECT_EQ(again.error().text(), "process already finished");
}

TEST_F(ProcessTest, KillRacingWaitNeverFailsOtherwise) {
  for (int i = 0; i < 10; ++i) {
    auto child = MustLaunch({"-v"});
    ASSERT_TRUE(child);
    std::thread waiter([&] { (void)child->Wait(); });
    for (int k = 0; k < 50; ++k) {
      Status st = child->Kill();
      if (!st) {
        EXPECT_TRUE(st.error().Is(ErrorKind::kProcessFinished))
            << st.error().text();
        break;
      }
    }
    waiter.join();
    EXPECT_TRUE(child->Kill().error().Is(ErrorKind::kProcessFinished));
  }
}

TEST_F(ProcessTest, TimeLimitKillsAndKeepsEarlierOutput) {
  // Long enough for a slow start (Wine), short enough to keep the test quick.
  Control("ignore_sigterm=1\nrun.output=serving\\n\n");
  RunResult r = RunCollect(frpc_, {"-c", config_}, 2s);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().text(), kKilled);
  EXPECT_EQ(r.Output, "serving\n");
  EXPECT_FALSE(test::ProcessAlive(AwaitCalls(1)));
}

// What the child starts goes with it, whether it is killed or ends on its
// own: a child of its own that kept the output pipe would otherwise hold
// Wait for ever.
TEST_F(ProcessTest, TheChildsGroupGoesWithIt) {
  struct Case {
    std::string control;
    std::vector<std::string> args;
    bool kill;
    std::string want;    // empty: success
    std::string output;  // checked when the child ends on its own
  } cases[] = {
      {"run.spawn=1\n", {"-c", config_}, true, kKilled, ""},
      {"version.spawn=1\n", {"-v"}, false, "", "0.70.0\n"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    Control(c.control);
    auto out = std::make_shared<SinkWriter>();
    auto child = MustLaunch(c.args, out);
    ASSERT_TRUE(child);
    int64_t linger = AwaitLinger(++n);
    if (c.kill) {
      EXPECT_TRUE(child->Kill().has_value());
    }
    Status st = child->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(out->text(), c.output);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want);
    }
    EXPECT_TRUE(test::WaitFor([&] { return !test::ProcessRunning(linger); }))
        << c.control;
  }
}

// The stop of a supervisor: the group is asked to end, killed after the
// grace when it does not, and Terminate returns only once none of it runs.
TEST_F(ProcessTest, TerminateEndsTheGroupAndWaitsForIt) {
  struct Case {
    std::string control;
    std::string want;
  } cases[] = {
#ifdef _WIN32
      {"run.spawn=1\n", kKilled},
#else
      {"run.spawn=1\n", "signal: terminated"},
      // Killed after the grace: the stand-in ignores SIGTERM (its lingering
      // child does not).
      {"run.spawn=1\nrun.ignore_sigterm=1\n", kKilled},
#endif
  };
  size_t n = 0;
  for (const Case& c : cases) {
    Control(c.control);
    auto child = MustLaunch({"-c", config_});
    ASSERT_TRUE(child);
    int64_t pid = AwaitCalls(++n, "run");
    int64_t linger = AwaitLinger(n);
    Status st = child->Terminate(200ms, 30s);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // No wait: Terminate has waited.
    EXPECT_FALSE(test::ProcessRunning(pid)) << c.control;
    EXPECT_FALSE(test::ProcessRunning(linger)) << c.control;
    st = child->Wait();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    // Once waited for, there is nothing left to end.
    EXPECT_TRUE(child->Terminate(200ms, 30s).has_value());
  }
}

// A limit covers the whole exchange: a `frpc -v` that hangs with a child of
// its own on the pipe ends at the limit, and the child with it.
TEST_F(ProcessTest, TimeLimitHoldsWithAGrandchildOnThePipe) {
  Control("version.spawn=1\nversion.delay_ms=forever\n");
  RunResult r = RunCollect(frpc_, {"-v"}, 2s);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().text(), kKilled);
  EXPECT_TRUE(test::WaitFor(
      [&] { return !test::ProcessRunning(AwaitLinger(1)); }));
}

TEST_F(ProcessTest, CollectedOutputIsCappedAndTheChildNotBlocked) {
  Control("output_bytes=1048576\n");
  RunResult r = RunCollect(frpc_, {"-v"}, 60s);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().text();
  ASSERT_EQ(r.Output.size(), kCollectLimit);
  for (size_t i = 0; i < r.Output.size(); ++i) {
    ASSERT_EQ(r.Output[i], static_cast<char>('0' + i % 10)) << i;
  }
}

TEST_F(ProcessTest, FailedWriteStopsDeliveryAndIsReported) {
  Control("output_bytes=1048576\n");
  auto out = std::make_shared<SinkWriter>(/*fail_at=*/1);
  auto child = MustLaunch({"-v"}, out);
  ASSERT_TRUE(child);
  Status st = child->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "sink broken");
  // The first chunk was delivered, the failing one was the last call.
  EXPECT_EQ(out->calls(), 2);
  EXPECT_FALSE(out->text().empty());

  // A non-zero exit status takes precedence over the delivery failure.
  Control("exit=4\n");
  out = std::make_shared<SinkWriter>(/*fail_at=*/0);
  child = MustLaunch({"-v"}, out);
  ASSERT_TRUE(child);
  st = child->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "exit status 4");
}

TEST_F(ProcessTest, DroppedHandleLeavesNoChild) {
  std::vector<int64_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto child = MustLaunch({"-c", config_});
    ASSERT_TRUE(child);
    pids.push_back(AwaitCalls(i + 1));
  }
  for (int64_t pid : pids) EXPECT_FALSE(test::ProcessAlive(pid)) << pid;
}

// Run only as the child of CrashedAgentLeavesNoChild: starts the stand-in,
// which starts a child of its own, and then dies without any cleanup, as a
// crashed or killed agent would.
TEST_F(ProcessTest, DISABLED_CrashingParent) {
  // Work in the folder of the test that started this process.
  std::optional<std::string> dir = env::Get("QUORIN_PROC_TEST_DIR");
  ASSERT_TRUE(dir.has_value());
  test::FakeFrpc parent(*dir);
  parent.Control("run.spawn=1\n");
  auto child = MustLaunch({"-c", fs::JoinPath(*dir, "frpc.toml")});
  ASSERT_TRUE(child);
  EXPECT_FALSE(parent.AwaitPids(1, "linger").empty())
      << "stand-in was not started";
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 9);
#else
  kill(getpid(), SIGKILL);
#endif
}

// Windows: the job's last handle goes with the parent and the system kills
// its members. Linux: the kernel sends the child its parent-death signal,
// and the guard, seeing its lifeline end, kills the rest of the group.
TEST_F(ProcessTest, CrashedAgentLeavesNoChild) {
  auto self = env::ExecutablePath();
  ASSERT_TRUE(self.has_value()) << self.error().text();
#ifndef _WIN32
  // The orphan comes to this process rather than to init, so that the test
  // can reap it and see how it ended.
  struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
#endif
  // The parent uses this test's folder, so its stand-in logs here.
  test::ScopedEnv parent_dir("QUORIN_PROC_TEST_DIR", tmp_.path());
  RunResult r =
      RunCollect(*self,
                 {"--gtest_filter=ProcessTest.DISABLED_CrashingParent",
                  "--gtest_also_run_disabled_tests"},
                 60s);
  ASSERT_FALSE(r.Err.has_value()) << r.Output;
#ifdef _WIN32
  EXPECT_EQ(r.Err.error().text(), "exit status 9") << r.Output;
#else
  EXPECT_EQ(r.Err.error().text(), kKilled) << r.Output;
#endif
  int64_t pid = AwaitCalls(1, "run");
  ASSERT_GT(pid, 0);
  int64_t linger = AwaitLinger(1);
  EXPECT_TRUE(test::WaitFor([&] { return !test::ProcessRunning(linger); }))
      << "the stand-in's own child outlived the agent";

#ifdef _WIN32
  EXPECT_TRUE(test::WaitFor([&] { return !test::ProcessAlive(pid); }));
#else
  const pid_t orphan = static_cast<pid_t>(pid);
  int status = 0;
  pid_t got = 0;
  test::WaitFor([&] { return (got = waitpid(orphan, &status, WNOHANG)) != 0; });
  if (got == 0) {  // still running: leave nothing behind the failure
    kill(orphan, SIGKILL);
    waitpid(orphan, &status, 0);
  }
  ASSERT_EQ(got, orphan) << "the stand-in outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The stand-in's child and the guard came to this process too.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
#endif
}

#ifndef _WIN32
// The child gets nothing of the agent's but its pipe and /dev/null: no stray
// descriptor, default signal dispositions and an empty signal mask even
// though the agent ignores SIGPIPE.
TEST_F(ProcessTest, PosixChildStartsClean) {
  int stray = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(stray, 3);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The shell reads its own status with builtins only: the mask must be
  // seen before the shell forks, since dash blocks every signal around each
  // vfork and then clears its mask.
  std::string script =
      "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; "
      "done </proc/$$/status; ls /proc/$$/fd";
  RunResult r = RunCollect("/bin/sh", {"-c", script}, 30s);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  close(stray);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().text();
  // ls's own directory descriptor is in its process, not in the shell's.
  EXPECT_EQ(r.Output,
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
            "0\n1\n2\n");
}

// A Ctrl+C at the agent's terminal reaches the agent's process group only;
// the child, in a group of its own, is stopped by the agent.
TEST_F(ProcessTest, PosixChildRunsInAProcessGroupOfItsOwn) {
  RunResult r = RunCollect("/bin/sh", {"-c", "ps -o pgid= -p $$"}, 30s);
  ASSERT_TRUE(r.Err.has_value()) << r.Err.error().text();
  long child_group = std::stol(r.Output);
  EXPECT_NE(child_group, static_cast<long>(getpgrp()));
}

TEST_F(ProcessTest, PosixDeathBySignalIsNamed) {
  RunResult r = RunCollect("/bin/sh", {"-c", "kill -TERM $$"}, 30s);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().text(), "signal: terminated");
}

// A process that left the child's group (setsid) and keeps the pipe: Wait
// delivers what came and stops looking kDrainLimit after the child's end,
// and a time limit ends the exchange at once.
TEST_F(ProcessTest, PosixPipeHeldOutsideTheGroup) {
  std::vector<pid_t> escaped;
  auto pid_in = [&](const std::string& output) {
    pid_t pid = static_cast<pid_t>(std::atol(output.c_str()));
    if (pid > 0) escaped.push_back(pid);
    return pid;
  };
  auto out = std::make_shared<SinkWriter>();
  auto child = Launch(
      Command{"/bin/sh", {"-c", "setsid sleep 60 & echo $!"}, out});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  Status st = (*child)->Wait();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_GT(pid_in(out->text()), 0) << out->text();

  RunResult r = RunCollect(
      "/bin/sh", {"-c", "setsid sleep 60 & echo $!; exec sleep 60"}, 1s);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().text(), kKilled);
  EXPECT_GT(pid_in(r.Output), 0) << r.Output;

  for (pid_t pid : escaped) kill(pid, SIGKILL);
}

// A writer that hits a closed pipe gets EPIPE, not a SIGPIPE that ends the
// test process.
TEST_F(ProcessTest, WriterOnClosedPipeDoesNotRaiseSigpipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  struct PipeWriter : Writer {
    int fd;
    Status Write(std::string_view d) override {
      if (write(fd, d.data(), d.size()) < 0) return Fail("write: broken pipe");
      return {};
    }
  };
  auto out = std::make_shared<PipeWriter>();
  out->fd = p[1];
  auto child = MustLaunch({"-v"}, out);
  ASSERT_TRUE(child);
  Status st = child->Wait();
  close(p[1]);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}
#endif

}  // namespace
}  // namespace quorin::process
