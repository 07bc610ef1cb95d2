// Child processes on POSIX: posix_spawn with close-on-exec descriptors, a
// pipe for both output streams, and a reaping protocol that never signals a
// pid after it has been reaped (it could belong to another process by then).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_internal.h"

extern char** environ;

namespace quorin::process {
namespace {

std::string ErrnoText(int err) { return platform::OsErrorText(err); }

std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

Status ExitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(text);
  }
  return Fail("exit status unknown");
}

// Reads the pipe to its end, handing every chunk to the writer until a Write
// fails; after that the rest is read and dropped so the child never blocks.
// SIGPIPE is blocked on this thread: a writer that writes to a closed pipe
// gets EPIPE instead of ending the whole process (a pending thread-directed
// signal is discarded when the thread ends).
Status CopyOutput(int fd, Writer* out) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  Status result;
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (result) result = Fail("read output pipe: " + ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    if (result) result = out->Write(std::string_view(buf, n));
  }
  close(fd);
  return result;
}

class PosixChild : public internal::ChildBase {
 public:
  PosixChild(pid_t pid, std::shared_ptr<Writer> out, int read_fd) : pid_(pid) {
    if (read_fd >= 0) {
      StartCopier(std::move(out),
                  [read_fd](Writer* w) { return CopyOutput(read_fd, w); });
    }
  }

  ~PosixChild() override { Abandon(); }

  Status Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_)
      return Fail("process already finished", ErrorKind::kProcessFinished);
    if (kill(pid_, SIGKILL) != 0) return Fail("kill: " + ErrnoText(errno));
    return {};
  }

  bool Started() const override { return true; }
  int64_t Pid() const override { return pid_; }

 private:
  Status Reap() override {
    // Wait for the exit without reaping, so that Kill can still tell the
    // zombie apart from a reused pid; then reap under mu_.
    siginfo_t info{};
    int err = 0;
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    int status = 0;
    {
      std::lock_guard lock(mu_);
      if (err == 0) {
        while (waitpid(pid_, &status, 0) < 0) {
          if (errno != EINTR) {
            err = errno;
            break;
          }
        }
      }
      reaped_ = true;
    }
    return err != 0 ? Fail("wait: " + ErrnoText(err)) : ExitStatus(status);
  }

  const pid_t pid_;
  std::mutex mu_;  // guards reaped_ and every signal sent to pid_
  bool reaped_ = false;
};

}  // namespace

Result<std::shared_ptr<Child>> Launch(const Command& cmd,
                                      std::stop_token stop) {
  if (stop.stop_requested()) return Fail("context canceled");

  int fds[2] = {-1, -1};
  if (cmd.Output && pipe2(fds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + ErrnoText(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.Output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Our own descriptors are close-on-exec already; this also covers any that
  // the agent inherited without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The agent ignores SIGPIPE and may block signals that it waits for; the
  // child starts with default dispositions and an empty mask. It also gets a
  // process group of its own, so a Ctrl+C typed at the agent's terminal goes
  // to the agent alone, which then stops the child itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const std::string& a : cmd.Args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.Path.c_str(), &actions, &attr, argv.data(),
                       environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (cmd.Output) close(fds[1]);
  if (rc != 0) {
    if (cmd.Output) close(fds[0]);
    return Fail("fork/exec " + cmd.Path + ": " + ErrnoText(rc));
  }

  auto child = std::make_shared<PosixChild>(pid, cmd.Output, fds[0]);
  child->BindStop(std::move(stop));
  return child;
}

}  // namespace quorin::process
