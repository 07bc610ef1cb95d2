// Inside the service loop: the runner that owns one Run call's state and
// loop, the status report built from that state, the words the front end
// and the control plane see, and the seams that tests use. Front ends
// include run.h only.
#ifndef QUORIN_RUNTIME_RUNNER_H_
#define QUORIN_RUNTIME_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "base/log.h"
#include "config/validate.h"
#include "credential/store.h"
#include "frpc/manager.h"
#include "net/http.h"
#include "net/probe.h"
#include "runtime/run.h"
#include "runtime/timer.h"

namespace quorin::runtime::internal {

// Until a configuration says otherwise, the loop polls this often.
inline constexpr std::chrono::seconds kPollInterval{15};
// A local service that has not accepted within this time counts as down.
inline constexpr std::chrono::seconds kProbeTimeout{2};

// What became of the new configurations so far.
enum class ApplyState { kIdle, kActive, kFailed };
// How things stand, as the front end is told.
enum class Health { kStarting, kOnline, kDegraded, kError };

// The words of the wire and of the status callback.
std::string_view Word(ApplyState s);  // "idle", "active", "failed"
std::string_view Word(Health h);  // "starting", "online", "degraded", "error"

using ProbeFunc = std::function<std::vector<net::ProbeResult>(
    std::span<const net::ProbeTarget> targets,
    std::chrono::milliseconds timeout, std::stop_token stop)>;
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

// Seams for tests. Every empty member means the real thing.
struct RunOptions {
  // The first wait, and the interval until a configuration sets its own.
  std::chrono::milliseconds InitialInterval = kPollInterval;
  Timer* PollTimer = nullptr;
  // Carries the control-plane requests.
  std::shared_ptr<net::Transport> Transport;
  // Probes the local services of the status report.
  ProbeFunc Probe;
  // The clock of the uptime in status reports.
  NowFunc Now;
  frpc::ManagerOptions Manager;
};

Status Run(std::stop_token ctx, const std::string& data_dir,
           const std::string& frpc_path, Logger* logger, Writer* output,
           StatusCallback on_status, const RunOptions& opts);

// The error's text trimmed, cut at its first line break and to 120
// characters (then followed by "…"); empty for no error.
std::string errDetail(const Error* err);

// The state of a failure for the front end: degraded while frpc still runs.
inline Health FailureHealth(bool running) {
  return running ? Health::kDegraded : Health::kError;
}

// The enabled tunnels of `cfg`.
std::vector<TunnelInfo> tunnelInfosFrom(const config::AgentConfig& cfg);

// The state one Run call keeps from turn to turn.
struct LoopState {
  int64_t KnownVersion = 0;
  std::optional<config::ValidConfig> Applied;  // never cleared once set
  std::string ActiveConfigPath;  // the frpc.toml frpc was started on
  ApplyState Apply = ApplyState::kIdle;
  std::optional<std::string> LastError;  // of the last apply or start
  std::chrono::steady_clock::time_point StartTime;
  std::string ProbedVersion;  // frpc's, found once at start-up
};

// The targets of a report's probes: the enabled tunnels of the applied
// configuration, in order, with their addresses as configured.
std::vector<net::ProbeTarget> probeTargets(const LoopState& state);

// The status report of the state at `now`: `running` is asked once for the
// agent and anew for each tunnel (frpc may stop or start meanwhile), and
// `probes` holds one result per probe target, in order.
api::StatusReport BuildReport(const LoopState& state,
                              std::chrono::steady_clock::time_point now,
                              const std::function<bool()>& running,
                              std::span<const net::ProbeResult> probes);

// Everything start-up found, handed whole to the runner.
struct RunnerParts {
  std::string DataDir;
  std::string Binary;  // the located frpc program
  credential::Saved Saved;
  std::unique_ptr<api::Client> Client;
  std::unique_ptr<frpc::Manager> Manager;
  Logger* Log = nullptr;
  StatusCallback OnStatus;  // may be empty
  std::string ProbedVersion;
};

// One Run call's loop. Everything here runs on the loop's thread; only the
// supervisor is shared with other threads.
class Runner {
 public:
  Runner(RunnerParts parts, const RunOptions& opts);

  // Polls, applies, supervises and reports until `ctx` ends or the process
  // gets an interrupt or terminate signal; then stops frpc and returns.
  void Run(std::stop_token ctx);

 private:
  // One turn of the poll timer.
  void turn();
  Status pollAndApply();
  Status apply(config::ValidConfig cfg);
  void reportStatus();

  void notify(Health health, const std::string& message);
  // After a good exchange with the control plane: online while frpc runs.
  void notifyClientState();
  // Whether shutdown has begun. A step cut short by it fails without any
  // notification, and its caller logs nothing about it: the error is the
  // shutdown's own doing.
  bool stopping() const { return shutdown_.stop_requested(); }

  const std::string dataDir_;
  const std::string binary_;
  const credential::Saved saved_;
  const std::unique_ptr<api::Client> client_;
  const std::unique_ptr<frpc::Manager> manager_;
  Logger* const logger_;
  const StatusCallback onStatus_;
  const ProbeFunc probe_;
  const NowFunc now_;
  const std::chrono::milliseconds initialInterval_;
  const std::unique_ptr<Timer> ownTimer_;  // when the options bring none
  Timer* const timer_;

  std::stop_token shutdown_;  // set when Run starts
  LoopState state_;
  // Replaced, never changed, so that a front end may keep what it was given.
  std::shared_ptr<const std::vector<TunnelInfo>> tunnels_;
};

}  // namespace quorin::runtime::internal

#endif  // QUORIN_RUNTIME_RUNNER_H_
