// Supervisor of the one long-running frpc child. It starts frpc on a
// configuration file, stops it, tells whether it runs, and notices when it
// exits on its own; it then schedules a restart, which the service loop
// carries out through MaybeRestart. It never starts a child by itself.
//
// One watcher thread per started child waits for it without holding the
// mutex and then records the exit. A watcher whose child was stopped or
// replaced finds another handle in place and changes nothing. The destructor
// stops the child and joins every watcher, so no watcher outlives the
// supervisor and no child outlives it either.
#ifndef QUORIN_FRPC_MANAGER_H_
#define QUORIN_FRPC_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/writer.h"
#include "frpc/client_state.h"
#include "platform/process.h"

namespace quorin::frpc {

// Seams for tests; empty members mean the real launcher and steady_clock.
struct ManagerOptions {
  process::Launcher* Launcher = nullptr;
  std::function<std::chrono::steady_clock::time_point()> Now;
};

class Manager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Options = ManagerOptions;

  // Prefer NewManager. A null logger means the process's default logger.
  // The child's output goes to `output` instead of the agent's standard
  // output and standard error when it is given; it must outlive the
  // supervisor and accept writes from another thread.
  Manager(std::string binary_path, Logger* logger, Writer* output,
          Options opts = {});
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Path of the frpc program; fixed for the supervisor's life.
  const std::string BinaryPath;

  // Called after every change of what the current child says of itself
  // (its log lines, its own exit), from the thread that saw it. Set before
  // the first start and never changed; it must be quick and thread-safe.
  std::function<void()> OnStateChange;

  // Whether a started child is current (it may have ended a moment ago
  // without its watcher having noticed yet).
  bool Running();

  // What the current child says of itself, or the last child once it has
  // ended; Running is false when no child is current.
  ClientState State();

  // Waits until `done` holds for State(), `deadline` passes or `stop` is
  // requested, and returns State() then. Returns at once when no child runs.
  ClientState AwaitState(const std::function<bool(const ClientState&)>& done,
                         std::chrono::steady_clock::time_point deadline,
                         std::stop_token stop);

  // Stops whatever runs and starts a new child on `config_path`, bound to a
  // context derived from `ctx`: ending `ctx` kills the child.
  Status Start(std::stop_token ctx, const std::string& config_path);

  // Starts a child only when none runs and the scheduled restart time, if
  // any, has come.
  Status MaybeRestart(std::stop_token ctx, const std::string& config_path);

  // Stops the current child and whatever it started (a wrapper's frpc, say)
  // and forgets it: SIGTERM to its process group, SIGKILL after kStopGrace
  // (on Windows its job is terminated at once), then waits until none of
  // them runs, at most kStopBound, so that a new child never meets the old
  // one. Fails when the kill fails or something still runs after the bound.
  Status Stop();
  static constexpr std::chrono::milliseconds kStopGrace{500};
  static constexpr std::chrono::milliseconds kStopBound{1000};

  // Restart delay after `failures` unrequested exits: 5s doubling up to 5m.
  static std::chrono::seconds restartDelay(int64_t failures);

 private:
  class ProcessContext;
  struct WatcherSlot {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };

  Status startLocked(std::stop_token ctx, const std::string& config_path);
  void watch(std::stop_token ctx, std::shared_ptr<process::Child> child,
             std::shared_ptr<StateTracker> tracker, WatcherSlot* slot);
  void reapWatchersLocked();

  Logger* const logger_;
  Writer* const output_;  // null: the agent's own streams
  process::Launcher& launcher_;
  const Clock now_;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<process::Child> cmd_;
  std::unique_ptr<ProcessContext> cancel_;
  bool running_ = false;
  int64_t failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> next_restart_;
  std::shared_ptr<StateTracker> state_;  // of the current or last child
  std::list<WatcherSlot> watchers_;
};

std::unique_ptr<Manager> NewManager(std::string binary_path, Logger* logger,
                                    Writer* output, Manager::Options opts = {});

namespace internal {

// The agent's own standard streams, as the child's output meets them.
struct AgentStreams {
  Writer* Out = nullptr;
  Writer* Err = nullptr;
  bool OneObject = false;    // one console window, pipe or file behind both
  bool OutTerminal = false;  // where colour sequences render
  bool ErrTerminal = false;
};
AgentStreams ConsoleStreams();  // the process's own

// The child's output sink: `log_writer` alone when set, otherwise the
// agent's standard output and then its standard error, each chunk written to
// every member in turn; standard error alone when both are one object, where
// every line would otherwise show twice. frpc colours its log even into
// pipes and files: a stream that is not a terminal gets it without the
// colour sequences. Controls that could act on a terminal (or forge a line)
// reach the agent's own streams as U+FFFD; `log_writer` gets the bytes as
// they came. A failing member stops that chunk and is reported.
std::shared_ptr<Writer> CombinedWriter(Writer* log_writer,
                                       const AgentStreams& streams);

}  // namespace internal

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_MANAGER_H_
