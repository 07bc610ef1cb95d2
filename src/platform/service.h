// Running as a service of the system's service manager (the Windows service
// control manager), with no command of its own: the manager starts the
// program with its usual command line and expects it to call back at once.
// Serve does that when the manager started the process and says "not a
// service" at once otherwise, so one program runs both ways.
//
// What the manager is told, by Session:
//   START_PENDING     from the call-back until the work has started
//   RUNNING           accepting stop, pre-shutdown and shutdown requests
//   STOP_PENDING      from such a request until the work has ended
//   STOPPED           exit code 0, or the service-specific code of a failure
//                     whose one-line message also goes to the event log
// While a state is pending, a ticker raises its checkpoint every second so
// the manager sees progress. A request cancels the caller's stop source (the
// same shutdown path as an interrupt at a console).
#ifndef QUORIN_PLATFORM_SERVICE_H_
#define QUORIN_PLATFORM_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace quorin::service {

enum class State { kStartPending, kRunning, kStopPending, kStopped };

// One status report, the portable form of SERVICE_STATUS.
struct Status {
  State CurrentState = State::kStartPending;
  bool AcceptsStop = false;  // stop, pre-shutdown and shutdown requests
  uint32_t ExitCode = 0;      // 0, or the service-specific failure code
  uint32_t Checkpoint = 0;
  std::chrono::milliseconds WaitHint{0};

  bool operator==(const Status&) const = default;
};

// How long a pending state may go without a new checkpoint. Start-up runs
// `frpc -v` (at most 10 s) and stopping waits for frpc, but the ticker
// raises the checkpoint long before either hint runs out.
inline constexpr std::chrono::milliseconds kStartWaitHint{5000};
inline constexpr std::chrono::milliseconds kStopWaitHint{5000};
inline constexpr std::chrono::milliseconds kTickInterval{1000};

// The requests of the service manager that a service may get.
enum class Control { kStop, kPreshutdown, kShutdown, kInterrogate, kOther };

// The calls into the service manager; a seam for tests.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void SetStatus(const Status& status) = 0;
  // Writes an error record with `message` to the system's event log under
  // the source "quorin-agent"; `id` is its event identifier.
  virtual void ReportError(uint32_t id, std::string_view message) = 0;
};

// How the service's work ended: code 0, or a failure with its code (which the
// manager shows as the service-specific exit code) and one-line message.
struct Outcome {
  uint32_t Code = 0;
  std::string Message;
};

// The service's side of the conversation with the manager. Thread-safe:
// requests arrive on the dispatcher's thread, the work reports from its own,
// the ticker from a third.
class Session {
 public:
  // Reports START_PENDING at once. A `tick` of zero starts no ticker (tests
  // call Tick themselves).
  Session(Manager& manager, std::stop_source stop,
          std::chrono::milliseconds tick = kTickInterval);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The work has started: RUNNING, once. Later calls change nothing.
  void Running();
  // A request of the manager. Stop, pre-shutdown and shutdown report
  // STOP_PENDING and then cancel the stop source; interrogate repeats the
  // current status. False for requests the service does not take.
  bool Handle(Control control);
  // The next checkpoint while a state is pending; nothing otherwise.
  void Tick();
  // The work has ended and let go of everything it held: a failure goes to
  // the event log, then STOPPED. The last report; later calls change nothing.
  void Stopped(const Outcome& outcome);

 private:
  void reportLocked();
  // Raises the checkpoint of a pending state every `tick` until `quit`.
  void tickerLoop(std::stop_token quit, std::chrono::milliseconds tick);

  Manager& manager_;
  std::stop_source stop_;
  std::mutex mu_;
  Status status_;
  std::condition_variable_any wake_;
  std::jthread ticker_;
};

// Runs `work` as the service when the service manager started this process
// and returns the process's exit status (0, or 1 after a failure) once the
// service has stopped; `work` runs on a thread of the manager's dispatcher
// while the calling thread serves the manager's requests. Returns nullopt at
// once when the process was not started as a service (a console run, a
// scheduled task, a build without services): the caller runs in the
// foreground instead. `stop` is the stop source that the manager's stop
// requests cancel and that `work` ends on.
std::optional<int> Serve(std::stop_source stop,
                         std::function<Outcome(Session&)> work);

}  // namespace quorin::service

#endif  // QUORIN_PLATFORM_SERVICE_H_
