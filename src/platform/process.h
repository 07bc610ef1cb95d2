// Child processes: launch a program by path (no shell, no search path) with
// an argument list, standard input from the null device, the environment and
// working directory inherited, and the child's standard output and standard
// error on ONE pipe whose bytes a helper thread copies into a Writer, so the
// two streams keep the order in which the child wrote them.
//
// A child is handled together with whatever it starts (a wrapper script that
// runs the real program as its own child is common): on Windows the child's
// Job Object holds them all; on Linux the child runs in a process group of
// its own, which its children join unless they leave it on purpose. Killing,
// stopping and the clean-up after the child's end take the whole job or
// group.
//
// Every child is bound to a cancellation token: when it is cancelled the child
// and its group are killed. Nothing of a child outlives the agent, even one
// that is killed outright: on Windows the Job Object is kill-on-close; on
// Linux the child carries SIGKILL as its parent-death signal, and a small
// guard process (a fork of the agent that leads the group and execs nothing,
// named quorin-guard) holds a pipe whose other end only the agent has, and
// kills the group when that pipe reports the agent gone. On Windows a child
// also runs without a console window of its own (CREATE_NO_WINDOW plus a
// hidden STARTUPINFO, the `hideConsoleWindow` launch setting); on POSIX it
// gets default signal dispositions, an empty signal mask and no descriptor
// beyond its pipe and /dev/null.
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

  // Waits for the child to end, kills whatever it left running in its group
  // or job, and waits for the helper thread to deliver its output: all of
  // it, unless a process outside the group still holds the pipe kDrainLimit
  // after the child's end, or the child's token has been cancelled; then
  // what the pipe holds at that moment is delivered and the rest dropped,
  // so that Wait never hangs on a pipe that something else keeps open.
  // Success for exit status 0 with all output delivered; otherwise "exit
  // status N" (N < 65536), "exit status 0x%x" (larger Windows status
  // codes), "signal: killed" (POSIX, after a kill), or the Writer's error
  // when delivery failed (an exit error takes precedence). Later and
  // concurrent calls return the same result.
  virtual Status Wait() = 0;

  // Kills the child and its group or job (SIGKILL to the group; the job
  // terminated with exit code 1). Once Wait has reaped the child, fails with
  // ErrorKind::kProcessFinished ("process already finished"): a reaped
  // process is never signalled. Killing a child that has ended but has not
  // yet been waited for succeeds.
  virtual Status Kill() = 0;

  // Ends the child and its group or job, and returns once none of them runs
  // (a process that has ended but is not yet reaped does not count). On
  // POSIX the group gets SIGTERM, and SIGKILL when some of it still runs
  // after `grace`; Windows has no gentler request for a windowless child,
  // so the job is terminated at once. Fails when some of it still runs
  // `bound` after the call ("process group N still running after 1000ms"),
  // or with the error of the signal. After Wait, whatever the child had left
  // was killed then, and this only waits for it to be gone.
  virtual Status Terminate(std::chrono::milliseconds grace,
                           std::chrono::milliseconds bound) = 0;

  // Whether the handle stands for a started process (always true for handles
  // from Launch; fakes in tests may say otherwise).
  virtual bool Started() const = 0;

  // Operating-system process id, for logs and tests.
  virtual int64_t Pid() const = 0;
};

// How long Wait goes on delivering output after the child's end, for a pipe
// that a process outside the child's group still holds.
inline constexpr std::chrono::milliseconds kDrainLimit =
    std::chrono::milliseconds(500);

// Starts `cmd`. Cancelling `stop` kills the child and its group and stops
// the copying of its output (what the pipe holds is still delivered); a
// token that is already cancelled fails with "context canceled" and starts
// nothing. Launch errors are in the platform's words, e.g.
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
// standard error together. The limit covers the whole exchange, output
// included: when `limit` expires or `stop` is cancelled before the run has
// ended, the child and its group are killed, the pipe is read no further
// and the result is the status the kill leaves ("signal: killed" on POSIX,
// "exit status 1" on Windows), also when the child itself had ended and only
// something it started still held the pipe.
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
