// Child processes: launch a program by path (no shell, no search path) with
// an argument list, standard input from the null device, the environment and
// working directory inherited, and the child's standard output and standard
// error on ONE pipe whose bytes a helper thread copies into a Writer, so the
// two streams keep the order in which the child wrote them.
//
// Every child is bound to a cancellation token: when it is cancelled the child
// is killed. No child outlives the agent, even one that is killed outright: on
// Windows every child runs inside a kill-on-close Job Object, on Linux it
// carries SIGKILL as its parent-death signal. On Windows a child also runs
// without a console window of its own (CREATE_NO_WINDOW plus a hidden
// STARTUPINFO, the `hideConsoleWindow` launch setting); on POSIX it gets
// default signal dispositions, an empty signal mask, a process group of its
// own and no descriptor beyond its pipe and /dev/null.
#ifndef QUORIN_PLATFORM_PROCESS_H_
#define QUORIN_PLATFORM_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/writer.h"

namespace quorin::process {

// What to run. `Path` is used as given (absolute, or relative to the working
// directory); `Args` are the arguments after the program name.
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  // Receives the child's standard output and standard error, called from the
  // helper thread. Null discards both streams. If a Write fails, copying stops,
  // later output is read and dropped (so the child never blocks), and Wait
  // reports that Write's error.
  std::shared_ptr<Writer> Output;
};

// Handle of one started child. Thread-safe; shared ownership is intended
// (e.g. a supervisor and the thread that waits for the child). Destroying the
// last reference to a child that has not been waited for kills it and reaps
// it, so no child is ever left behind by a dropped handle.
class Child {
 public:
  virtual ~Child() = default;

  // Waits for the child to end and for the helper thread to deliver all of
  // its output. Success for exit status 0 with all output delivered;
  // otherwise "exit status N" (N < 65536), "exit status 0x%x" (larger Windows
  // status codes), "signal: killed" (POSIX, after a kill), or the Writer's
  // error when delivery failed (an exit error takes precedence). Later and
  // concurrent calls return the same result.
  virtual Status Wait() = 0;

  // Kills the child (SIGKILL; TerminateProcess with exit code 1). Once Wait
  // has reaped it, fails with ErrorKind::kProcessFinished ("process already
  // finished"): a reaped process is never signalled. Killing a child that has
  // ended but has not yet been waited for succeeds.
  virtual Status Kill() = 0;

  // Whether the handle stands for a started process (always true for handles
  // from Launch; fakes in tests may say otherwise).
  virtual bool Started() const = 0;

  // Operating-system process id, for logs and tests.
  virtual int64_t Pid() const = 0;
};

// Starts `cmd`. Cancelling `stop` kills the child; a token that is already
// cancelled fails with "context canceled" and starts nothing. Launch errors
// are in the platform's words, e.g.
//   "fork/exec /x/frpc: no such file or directory".
//
// Linux sends the parent-death signal when the THREAD that called Launch
// ends, not when the process does: call it from a thread that lives at least
// as long as the child should (the service loop starts frpc on the thread
// that runs the loop until shutdown; RunCollect waits on the calling thread).
Result<std::shared_ptr<Child>> Launch(const Command& cmd,
                                      std::stop_token stop = {});

// Outcome of RunCollect: how the run ended (as Child::Wait, or the launch
// error) and the combined output.
struct RunResult {
  Status Err;
  std::string Output;
};

// RunCollect keeps at most this many bytes of output (the first ones); the
// rest is read and dropped.
inline constexpr size_t kCollectLimit = 64 * 1024;

// Runs `path` with `args` to completion, collecting standard output and
// standard error together. When `limit` expires or `stop` is cancelled the
// child is killed and the result is the status the kill leaves ("signal:
// killed" on POSIX, "exit status 1" on Windows).
RunResult RunCollect(const std::string& path,
                     const std::vector<std::string>& args,
                     std::chrono::milliseconds limit,
                     std::stop_token stop = {});

// Seam for tests of the code that runs children: the real launcher by
// default, a fake in tests.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<std::shared_ptr<Child>> Launch(const Command& cmd,
                                                std::stop_token stop) = 0;
  virtual RunResult RunCollect(const std::string& path,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit,
                               std::stop_token stop) = 0;
};

// The launcher that calls Launch and RunCollect above. Lives forever.
Launcher& DefaultLauncher();

// This process's own operating-system id.
int64_t CurrentPid();

}  // namespace quorin::process

#endif  // QUORIN_PLATFORM_PROCESS_H_
