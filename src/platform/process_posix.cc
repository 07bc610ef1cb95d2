// Child processes on POSIX: fork and exec with close-on-exec descriptors, a
// pipe for both output streams, a child that the kernel kills when the
// launching thread ends, and a reaping protocol that never signals a pid
// after it has been reaped (it could belong to another process by then).
//
// The child runs in a process group led by a guard: a fork of the agent that
// execs nothing, holds the read end of a lifeline pipe and waits. A group
// cannot be waited for, and the parent-death signal reaches only the direct
// child, so the guard does two things: while it lives (the agent reaps it
// only after killing the group) the group's number cannot be reused, so the
// group may be signalled as long as the child has not been reaped; and when
// the agent dies, however it ends, the kernel closes the lifeline's write
// end, the guard's read sees end of file and it kills the group, itself
// included, so that nothing a wrapper started is left behind.
//
// Plain fork rather than posix_spawn, which cannot ask for the parent-death
// signal, and rather than vfork or clone(CLONE_VM): the sanitizers follow a
// forked child but not one that runs in its parent's memory, and the agent is
// small enough for fork's copy of the page tables not to matter.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_internal.h"

extern char** environ;

namespace quorin::process {
namespace {

std::string errnoText(int err) { return platform::OsErrorText(err); }

std::string signalName(int sig) {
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

Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(text);
  }
  return Fail("exit status unknown");
}

// Reads the (non-blocking) pipe to its end, handing every chunk to the
// writer until a Write fails; after that the rest is read and dropped so the
// child never blocks. Once `stopping` holds it reads only what the pipe
// holds at that moment: `wake` becomes readable to make a waiting copier
// look. SIGPIPE is blocked on this thread: a writer that writes to a closed
// pipe gets EPIPE instead of ending the whole process (a pending
// thread-directed signal is discarded when the thread ends).
template <class Stopping>
Status copyOutput(int fd, int wake, Writer* out, Stopping stopping) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  // What a last look may take: a full pipe, so that a writer that never
  // pauses cannot keep the copier going.
  constexpr size_t kLastLook = 1 << 20;
  Status result;
  char buf[32 * 1024];
  std::optional<size_t> left;  // set once stopping
  for (;;) {
    if (!left && stopping()) left = kLastLook;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (result) result = out->Write(std::string_view(buf, n));
      if (left) {
        if (static_cast<size_t>(n) >= *left) break;
        *left -= static_cast<size_t>(n);
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      if (result) result = Fail("read output pipe: " + errnoText(errno));
      break;
    }
    if (left) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
  }
  close(fd);
  return result;
}

// Whether a process other than `except` that has not ended belongs to group
// `group`. A zombie has ended: it holds nothing any more, and a wrapper's
// orphaned child may stay one for as long as its new parent lets it. Without
// /proc nothing can be seen, and nothing is reported.
bool groupRuns(pid_t group, pid_t except) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == except) continue;
    char path[64], stat[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, ')' too.
    char* close_paren = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close_paren == nullptr ||
        std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) !=
            3) {
      continue;
    }
    found = pgrp == group && state != 'Z' && state != 'X';
  }
  closedir(dir);
  return found;
}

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

class PosixChild : public internal::ChildBase {
 public:
  // `group` is the guard's pid, the number of the group the child runs in;
  // `lifeline` the write end of the guard's pipe; `wake_*` the two ends of
  // the pipe that wakes the copier. Takes over every descriptor it is given.
  PosixChild(pid_t pid, pid_t group, int lifeline, std::shared_ptr<Writer> out,
             int read_fd, int wake_read, int wake_write)
      : pid_(pid),
        group_(group),
        lifeline_(lifeline),
        wake_read_(wake_read),
        wake_write_(wake_write) {
    if (read_fd >= 0) {
      startCopier(std::move(out), [this, read_fd](Writer* w) {
        return copyOutput(read_fd, wake_read_.get(), w,
                          [this] { return copyStopping(); });
      });
    }
  }

  ~PosixChild() override { abandon(); }

  Status Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_)
      return Fail("process already finished", ErrorKind::kProcessFinished);
    return signalGroupLocked(SIGKILL);
  }

  Status Terminate(std::chrono::milliseconds grace,
                   std::chrono::milliseconds bound) override {
    const auto start = std::chrono::steady_clock::now();
    if (Status st = signalGroup(SIGTERM); !st) return st;
    if (awaitGroupEnd(start + grace)) return {};
    if (Status st = signalGroup(SIGKILL); !st) return st;
    if (awaitGroupEnd(start + bound)) return {};
    return Fail("process group " + std::to_string(group_) +
                " still running after " + std::to_string(bound.count()) +
                "ms");
  }

  bool Started() const override { return true; }
  int64_t Pid() const override { return pid_; }

 private:
  Status reap() override {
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
      // What the child left in its group goes with it, the guard too (as a
      // Job Object's members go on Windows). Once the guard is reaped the
      // group's number may be reused: reaped_ keeps every signal away.
      (void)signalGroupLocked(SIGKILL);
      while (waitpid(group_, nullptr, 0) < 0 && errno == EINTR) {
      }
      lifeline_.Reset();
      reaped_ = true;
    }
    return err != 0 ? Fail("wait: " + errnoText(err)) : exitStatus(status);
  }

  void interruptCopy() override {
    char b = 0;
    // Non-blocking: a full pipe already holds a wake-up.
    ssize_t n = write(wake_write_.get(), &b, 1);
    (void)n;
  }

  Status signalGroup(int sig) {
    std::lock_guard lock(mu_);
    // After the reap the group was killed already, and may not be signalled.
    if (reaped_) return {};
    return signalGroupLocked(sig);
  }

  Status signalGroupLocked(int sig) {
    if (kill(-group_, sig) != 0) return Fail("kill: " + errnoText(errno));
    return {};
  }

  // Polls until nothing of the group but the guard runs; false when
  // something still does at `deadline`.
  bool awaitGroupEnd(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      if (!groupRuns(group_, group_)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const pid_t pid_;
  const pid_t group_;
  std::mutex mu_;  // guards reaped_, lifeline_ and every signal sent
  bool reaped_ = false;
  Fd lifeline_;
  Fd wake_read_, wake_write_;
};

// Gives `fd` a number of at least 3, so that the child's dup2 onto 0, 1 and 2
// never meets a source that already has the target's number (the agent may
// have been started with a standard descriptor closed).
bool aboveStdio(Fd& fd) {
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
  pid_t group;    // the guard's group, which the child joins
  pid_t parent;
};

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  while (write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Closes every descriptor from `first` on except `keep` (which is at least
// `first`).
void closeFrom(int first, int keep, int fd_limit) {
  bool closed =
      (keep == first ||
       close_range(static_cast<unsigned>(first), keep - 1, 0) == 0) &&
      close_range(keep + 1, ~0U, 0) == 0;
  if (closed) return;
  for (int fd = first; fd < fd_limit; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The guard's side, from fork on: it leads the group that the child joins,
// keeps nothing of the agent's but the read end of the lifeline, and waits.
// Its signals stay blocked as the fork left them: a SIGTERM for the group is
// not meant for it, and none of the agent's handlers may run here. Only the
// agent holds the lifeline's write end, so end of file means the agent is
// gone (or has closed it after killing the group): the guard then kills the
// group, itself included.
[[noreturn]] void RunGuard(int lifeline, int fd_limit) {
  setpgid(0, 0);  // the parent does the same, whichever comes first
  prctl(PR_SET_NAME, "quorin-guard");
  closeFrom(0, lifeline, fd_limit);
  char b;
  for (;;) {
    ssize_t n = read(lifeline, &b, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  kill(0, SIGKILL);
  _exit(0);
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

  // The guard's group, not the agent's: a Ctrl+C typed at the agent's
  // terminal goes to the agent alone, which then stops the child itself.
  if (setpgid(0, plan.group) != 0) ReportAndExit(plan.report_fd, errno);

  if (dup2(plan.stdin_fd, 0) < 0 || dup2(plan.output_fd, 1) < 0 ||
      dup2(plan.output_fd, 2) < 0) {
    ReportAndExit(plan.report_fd, errno);
  }
  // Our own descriptors are close-on-exec already; this also covers any that
  // the agent inherited without the flag.
  closeFrom(3, plan.report_fd, plan.fd_limit);

  // The launching thread blocked every signal around the fork.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  execve(plan.path, plan.argv, plan.envp);
  ReportAndExit(plan.report_fd, errno);
}

// Kills and reaps a guard whose child never came to be.
void dropGuard(pid_t guard) {
  kill(guard, SIGKILL);
  while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Forks a guard on the read end `lifeline`, which the caller then closes;
// its pid, which is also the number of its group, or -1 with `*err` set.
pid_t forkGuard(int lifeline, int fd_limit, int* err) {
  // Blocked across the fork, and in the guard for good.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) RunGuard(lifeline, fd_limit);
  *err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return -1;
  // Before the child's setpgid names the group, it must exist.
  if (setpgid(pid, pid) != 0) {
    *err = errno;
    dropGuard(pid);
    return -1;
  }
  return pid;
}

// Forks a child that runs `plan`; its pid, or the errno of the fork or of the
// child's failed step. Closes the report pipe's write end.
pid_t forkExec(ChildPlan plan, Fd& report_write, const Fd& report_read,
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
    return Fail("fork/exec " + cmd.Path + ": " + errnoText(err));
  };

  Fd out_read, out_write;
  if (cmd.Output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
    out_read.Reset(fds[0]);
    out_write.Reset(fds[1]);
    // Only the agent's end: the copier must be able to stop looking.
    if (fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) {
      return Fail("pipe: " + errnoText(errno));
    }
  } else {
    out_write.Reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (out_write.get() < 0) return launch_error(errno);
  }
  Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return launch_error(errno);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd report_read(fds[0]), report_write(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  Fd lifeline_read(fds[0]), lifeline_write(fds[1]);
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail("pipe: " + errnoText(errno));
  }
  Fd wake_read(fds[0]), wake_write(fds[1]);
  if (!aboveStdio(in) || !aboveStdio(out_write) || !aboveStdio(report_write)) {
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
  pid_t guard = forkGuard(lifeline_read.get(), plan.fd_limit, &err);
  if (guard < 0) return launch_error(err);
  lifeline_read.Reset();
  plan.group = guard;
  pid_t pid = forkExec(plan, report_write, report_read, &err);
  if (pid < 0) {
    dropGuard(guard);
    return launch_error(err);
  }

  auto child = std::make_shared<PosixChild>(
      pid, guard, lifeline_write.Release(), cmd.Output, out_read.Release(),
      wake_read.Release(), wake_write.Release());
  child->BindStop(std::move(stop));
  return child;
}

namespace internal {

Status KilledStatus() { return Fail("signal: killed"); }

}  // namespace internal

int64_t CurrentPid() { return static_cast<int64_t>(::getpid()); }

}  // namespace quorin::process
