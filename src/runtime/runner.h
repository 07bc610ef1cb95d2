// Inside the service loop: the runner that owns one Run call's state and
// loop, the status report built from that state, the words the front end
// and the control plane see, and the seams that tests use. Front ends
// include run.h only.
#ifndef QUORIN_RUNTIME_RUNNER_H_
#define QUORIN_RUNTIME_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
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
#include "runtime/status_file.h"
#include "runtime/timer.h"
#include "runtime/tunnel_state.h"

namespace quorin::runtime::internal {

// Until a configuration says otherwise, the loop polls this often.
inline constexpr std::chrono::seconds kPollInterval{15};
// A local service that has not accepted within this time counts as down.
inline constexpr std::chrono::seconds kProbeTimeout{2};
// How long after a start a report waits for frpc to say how it went.
inline constexpr std::chrono::seconds kStateWait{2};
// Changes of frpc's state this close together are told as one.
inline constexpr std::chrono::milliseconds kBurst{100};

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
  // How long after a start of frpc a report waits for frpc's word.
  std::chrono::milliseconds StateWait = kStateWait;
  frpc::ManagerOptions Manager;
};

RunOutcome Run(std::stop_token ctx, const std::string& data_dir,
               const std::string& frpc_path, Logger* logger, Writer* output,
               StatusCallback on_status, const RunOptions& opts);

// The error's text trimmed, cut at its first line break and to 120
// characters (then followed by "…"); empty for no error.
std::string errDetail(const Error* err);

// The state of a failure for the front end: degraded while frpc still runs.
inline Health FailureHealth(bool running) {
  return running ? Health::kDegraded : Health::kError;
}

// The enabled tunnels of `cfg`, none of them connected yet.
std::vector<TunnelInfo> tunnelInfosFrom(const config::AgentConfig& cfg);

// "隧道未连接: " and the names of the tunnels in `tunnels` that are not
// connected, cut like an error's detail; empty when all are.
std::string offlineMessage(const std::vector<TunnelInfo>& tunnels);

// The state one Run call keeps from turn to turn.
struct LoopState {
  int64_t KnownVersion = 0;
  std::optional<config::ValidConfig> Applied;  // never cleared once set
  std::vector<std::string> AppliedProxies;     // frpc's names for its tunnels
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
// agent and anew for each tunnel (frpc may stop or start meanwhile),
// `probes` holds one result per probe target, in order, and `views` one per
// tunnel of the applied configuration (empty: frpc's word is not asked).
api::StatusReport BuildReport(const LoopState& state,
                              std::chrono::steady_clock::time_point now,
                              const std::function<bool()>& running,
                              std::span<const net::ProbeResult> probes,
                              std::span<const TunnelView> views = {});

// Wakes the loop's wait from another thread. A wake-up that comes while the
// loop is busy is kept for its next wait.
class Wakeup {
 public:
  void Notify();
  // Until Disarm, a Notify requests a stop of `wait`.
  void Arm(std::stop_source* wait);
  void Disarm();

 private:
  std::mutex mu_;
  std::stop_source* armed_ = nullptr;
  bool pending_ = false;
};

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
  // Waits for the next turn (true) or shutdown (false), meanwhile telling
  // every change of frpc's state.
  bool waitTurn();
  // One turn of the poll timer.
  void turn();
  Status pollAndApply();
  Status refuse(const Error& err);
  Status apply(config::ValidConfig cfg);
  // After a failed step's record: a hint, once per run, for the failures
  // whose cause the user must mend (a spent credential, a program that is
  // not frpc).
  void advise(const Error& err);
  void reportStatus();

  // frpc's state has changed: records, front end and status file follow.
  void observe();
  // frpc's state once a child started a moment ago has said how it went
  // (at most StateWait after its start).
  frpc::ClientState settledState();
  // The records of tunnels coming and going, and the front end's list.
  void tellTunnels(const frpc::ClientState& s);
  void writeStatus(const frpc::ClientState& s, bool stopped = false);
  // Keeps the outcomes of the probes of the applied configuration's enabled
  // tunnels (one per tunnel, in order) for the status file.
  void keepProbes(std::span<const net::ProbeResult> probes);

  void notify(Health health, const std::string& message);
  // A new configuration is in effect.
  void logApplied(const config::AgentConfig& cfg);
  // After a good exchange with the control plane: online while frpc runs
  // and serves every tunnel, degraded while it runs without some of them.
  void notifyClientState();
  std::pair<Health, std::string> clientNotice();
  // Whether shutdown has begun. A step cut short by it fails without any
  // notification, and its caller logs nothing about it: the error is the
  // shutdown's own doing.
  bool stopping() const { return shutdown_.stop_requested(); }

  // Before manager_: frpc's output thread may still wake the loop while the
  // supervisor winds down.
  Wakeup wakeup_;
  const std::string data_dir_;
  const std::string binary_;
  const credential::Saved saved_;
  const std::unique_ptr<api::Client> client_;
  const std::unique_ptr<frpc::Manager> manager_;
  Logger* const logger_;
  const StatusCallback on_status_;
  const ProbeFunc probe_;
  const NowFunc now_;
  const std::chrono::milliseconds initial_interval_;
  const std::chrono::milliseconds state_wait_;
  const std::unique_ptr<Timer> own_timer_;  // when the options bring none
  Timer* const timer_;

  std::stop_token shutdown_;  // set when Run starts
  LoopState state_;
  // Replaced, never changed, so that a front end may keep what it was given.
  std::shared_ptr<const std::vector<TunnelInfo>> tunnels_;
  std::vector<std::string> tunnel_proxies_;  // frpc's name for each of them
  // What notifyClientState last told the front end.
  std::pair<Health, std::string> last_client_notice_;

  TunnelLog tunnel_log_;
  // The status file's facts that only the loop knows.
  std::chrono::system_clock::time_point started_at_;
  std::chrono::system_clock::time_point last_contact_;  // epoch: never
  std::chrono::milliseconds interval_;                 // of the next wait
  std::map<std::string, net::ProbeResult, std::less<>> probes_;  // by id
  bool status_file_failing_ = false;
  bool advised_unauthorized_ = false;
  bool advised_not_frpc_ = false;
};

}  // namespace quorin::runtime::internal

#endif  // QUORIN_RUNTIME_RUNNER_H_
