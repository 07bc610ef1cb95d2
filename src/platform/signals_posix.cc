// Signals on POSIX: the handler only writes the signal's number to a pipe
// (async-signal-safe); a watcher thread reads it and requests the stops,
// which may run arbitrary stop callbacks.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace quorin::signals {
namespace {

// Written by the handler; -1 until the pipe exists. Never closed.
std::atomic<int> g_wake_fd{-1};

struct State {
  std::mutex mu;
  std::map<uint64_t, std::stop_source> subs;
  uint64_t next_id = 1;
  bool watcher_started = false;
  bool installed = false;
  struct sigaction old_int {};
  struct sigaction old_term {};
};

// Leaked on purpose: the watcher thread may outlive static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

void onSignal(int sig) {
  int saved = errno;
  int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = sig == SIGTERM ? 2 : 1;
    ssize_t n = write(fd, &b, 1);
    (void)n;  // a full pipe already holds a pending wake-up
  }
  errno = saved;
}

void onSigpipe(int) {}

void watch(int fd) {
  unsigned char buf[16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    internal::Deliver(buf[0] == 2 ? Signal::kTerminate : Signal::kInterrupt);
  }
}

// With st.mu held: the pipe and the watcher, once per process.
bool startWatcherLocked(State& st) {
  if (st.watcher_started) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread(watch, fds[0]).detach();
  } catch (const std::system_error&) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  g_wake_fd.store(fds[1]);
  st.watcher_started = true;
  return true;
}

void installLocked(State& st) {
  if (st.installed || !startWatcherLocked(st)) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &st.old_int);
  sigaction(SIGTERM, &sa, &st.old_term);

  struct sigaction pipe_sa {};
  sigaction(SIGPIPE, nullptr, &pipe_sa);
  if (pipe_sa.sa_handler == SIG_DFL) {
    pipe_sa.sa_handler = onSigpipe;
    sigemptyset(&pipe_sa.sa_mask);
    pipe_sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &pipe_sa, nullptr);
  }
  st.installed = true;
}

void uninstallLocked(State& st) {
  if (!st.installed) return;
  sigaction(SIGINT, &st.old_int, nullptr);
  sigaction(SIGTERM, &st.old_term, nullptr);
  st.installed = false;
}

}  // namespace

// A service manager on POSIX stops its services with SIGTERM alone.
void SetServiceMode(bool) {}

Subscription::Subscription(std::stop_source source) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  id_ = st.next_id++;
  st.subs.emplace(id_, std::move(source));
  installLocked(st);
}

Subscription::~Subscription() {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.subs.erase(id_);
  if (st.subs.empty()) uninstallLocked(st);
}

namespace internal {

void Deliver(Signal, std::chrono::milliseconds) {
  State& st = state();
  std::vector<std::stop_source> targets;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    for (auto& [id, src] : st.subs) targets.push_back(src);
  }
  // Outside the lock: stop callbacks may subscribe or unsubscribe.
  for (auto& src : targets) src.request_stop();
}

}  // namespace internal
}  // namespace quorin::signals
