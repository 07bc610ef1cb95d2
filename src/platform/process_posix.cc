// Child processes on POSIX: fork and exec with close-on-exec descriptors, a
// pipe for both output streams, a child that the kernel kills when the
// launching thread ends, and a reaping protocol that never signals a pid
// after it has been reaped (it could belong to another process by then).
//
// Plain fork rather than posix_spawn, which cannot ask for the parent-death
// signal, and rather than vfork or clone(CLONE_VM): the sanitizers follow a
// forked child but not one that runs in its parent's memory, and the agent is
// small enough for fork's copy of the page tables not to matter.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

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

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Gives `fd` a number of at least 3, so that the child's dup2 onto 0, 1 and 2
// never meets a source that already has the target's number (the agent may
// have been started with a standard descriptor closed).
bool AboveStdio(Fd& fd) {
  if (fd.get() >= 3) return true;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.Reset(moved);
  return true;
}

// Everything the child needs, prepared before the fork: between fork and exec
// the child makes only async-signal-safe calls, since another thread may have
// held a lock (the allocator's, say) at the moment of the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;   // /dev/null
  int output_fd;  // the output pipe's write end, or /dev/null
  int report_fd;  // takes the errno of a failed step; closed by the exec
  int fd_limit;   // for closing descriptors where close_range is missing
  pid_t parent;
};

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  while (write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Closes every descriptor from 3 on except `keep`.
void CloseFromThree(int keep, int fd_limit) {
  bool closed = (keep == 3 || close_range(3, keep - 1, 0) == 0) &&
                close_range(keep + 1, ~0U, 0) == 0;
  if (closed) return;
  for (int fd = 3; fd < fd_limit; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The child's side of Launch, from fork to exec.
[[noreturn]] void ExecChild(const ChildPlan& plan) {
  // Die with the launching thread. If the parent died before this call, no
  // signal will come: the child has been adopted by then, and leaves.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    ReportAndExit(plan.report_fd, errno);
  }
  if (getppid() != plan.parent) _exit(127);

  // The agent ignores SIGPIPE and handles others; the child starts with every
  // disposition at its default. (SIGKILL, SIGSTOP and the C library's own
  // signals refuse, which is fine.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  // A process group of its own, so a Ctrl+C typed at the agent's terminal
  // goes to the agent alone, which then stops the child itself.
  if (setpgid(0, 0) != 0) ReportAndExit(plan.report_fd, errno);

  if (dup2(plan.stdin_fd, 0) < 0 || dup2(plan.output_fd, 1) < 0 ||
      dup2(plan.output_fd, 2) < 0) {
    ReportAndExit(plan.report_fd, errno);
  }
  // Our own descriptors are close-on-exec already; this also covers any that
  // the agent inherited without the flag.
  CloseFromThree(plan.report_fd, plan.fd_limit);

  // The launching thread blocked every signal around the fork.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  execve(plan.path, plan.argv, plan.envp);
  ReportAndExit(plan.report_fd, errno);
}

// Forks a child that runs `plan`; its pid, or the errno of the fork or of the
// child's failed step. Closes the report pipe's write end.
pid_t ForkExec(ChildPlan plan, Fd& report_write, const Fd& report_read,
               int* err) {
  // Blocked across the fork: until the child has reset its dispositions, a
  // signal would run the agent's handler in the child.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent = getpid();
  pid_t pid = fork();
  if (pid == 0) ExecChild(plan);
  *err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.Reset();
  if (pid < 0) return -1;

  // The child holds the write end until its exec closes it, so end of file
  // means that the exec succeeded.
  ssize_t n;
  while ((n = read(report_read.get(), err, sizeof *err)) < 0 &&
         errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof *err)) return pid;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace

Result<std::shared_ptr<Child>> Launch(const Command& cmd,
                                      std::stop_token stop) {
  if (stop.stop_requested()) return Fail("context canceled");
  auto launch_error = [&cmd](int err) {
    return Fail("fork/exec " + cmd.Path + ": " + ErrnoText(err));
  };

  Fd out_read, out_write;
  if (cmd.Output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
    out_read.Reset(fds[0]);
    out_write.Reset(fds[1]);
  } else {
    out_write.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out_write.get() < 0) return launch_error(errno);
  }
  Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return launch_error(errno);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  Fd report_read(fds[0]), report_write(fds[1]);
  if (!AboveStdio(in) || !AboveStdio(out_write) || !AboveStdio(report_write)) {
    return launch_error(errno);
  }

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const std::string& a : cmd.Args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ChildPlan plan{};
  plan.path = cmd.Path.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.stdin_fd = in.get();
  plan.output_fd = out_write.get();
  plan.report_fd = report_write.get();
  long limit = sysconf(_SC_OPEN_MAX);
  plan.fd_limit =
      limit > 0 && limit < (1 << 20) ? static_cast<int>(limit) : (1 << 20);
  int err = 0;
  pid_t pid = ForkExec(plan, report_write, report_read, &err);
  if (pid < 0) return launch_error(err);

  auto child =
      std::make_shared<PosixChild>(pid, cmd.Output, out_read.Release());
  child->BindStop(std::move(stop));
  return child;
}

int64_t CurrentPid() { return static_cast<int64_t>(::getpid()); }

}  // namespace quorin::process
