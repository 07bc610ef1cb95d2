// Inside the service loop: its state, its steps and the seams that tests
// use. Front ends include run.h only.
#ifndef QUORIN_RUNTIME_RUNNER_H_
#define QUORIN_RUNTIME_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
#include "runtime/run.h"
#include "runtime/timer.h"

namespace quorin::runtime::internal {

// Until a configuration says otherwise, the loop polls this often.
inline constexpr std::chrono::seconds kPollInterval{15};
// A local service that has not accepted within this time counts as down.
inline constexpr std::chrono::seconds kDialTimeout{2};

using Notify =
    std::function<void(const std::string& state, const std::string& message)>;
using DialFunc = std::function<Status(std::string_view address,
                                      std::chrono::milliseconds timeout,
                                      std::stop_token stop)>;
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

// Seams for tests. Every empty member means the real thing.
struct RunOptions {
  // The first wait, and the interval until a configuration sets its own.
  std::chrono::milliseconds InitialInterval = kPollInterval;
  Timer* PollTimer = nullptr;
  // Carries the control-plane requests.
  std::shared_ptr<net::Transport> Transport;
  DialFunc Dial;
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

// "degraded" while frpc runs, else "error", with `message`.
void notifyConfigError(const Notify& notify, bool running,
                       const std::string& message);

// The enabled tunnels of `cfg`.
std::vector<TunnelInfo> tunnelInfosFrom(const config::AgentConfig& cfg);

// Whether `host`:`port` accepts a TCP connection, and the message for the
// status report: "ADDR reachable" or "ADDR: <dial error>". A stop request
// ends the probe early.
std::pair<bool, std::string> dialLocal(const std::string& host, int64_t port,
                                       const DialFunc& dial,
                                       std::stop_token stop = {});

// One Run call's state and steps. Everything here runs on the loop's
// thread; only the supervisor is shared with other threads.
class Runner {
 public:
  Runner(std::string data_dir, std::string binary, credential::Saved saved,
         std::unique_ptr<api::Client> client, frpc::Manager* manager,
         Logger* logger, StatusCallback on_status, const RunOptions& opts);

  void notify(const std::string& state, const std::string& message);
  // Whether shutdown has begun. A step cut short by it fails without any
  // notification, and its caller logs nothing about it: the error is the
  // shutdown's own doing.
  bool stopping() const { return shutdown_.stop_requested(); }
  // After a good exchange with the control plane: "online" while frpc runs,
  // "error" while it does not.
  void notifyClientState();
  Status pollAndApply();
  void reportStatus();

  void setShutdown(std::stop_token shutdown) { shutdown_ = shutdown; }
  void setProbedVersion(std::string v) { probedVersion_ = std::move(v); }
  void markStart() { startTime_ = now_(); }

  const config::AgentConfig* appliedConfig() const {
    return appliedConfig_ ? &**appliedConfig_ : nullptr;
  }
  const std::string& activeConfigPath() const { return activeConfigPath_; }

 private:
  const std::string dataDir_;
  const std::string binary_;
  const credential::Saved saved_;
  std::unique_ptr<api::Client> client_;
  frpc::Manager* const manager_;
  Logger* const logger_;
  const StatusCallback onStatus_;
  const DialFunc dial_;
  const NowFunc now_;
  std::stop_token shutdown_;

  int64_t knownVersion_ = 0;
  std::optional<config::ValidConfig> appliedConfig_;
  std::string activeConfigPath_;
  std::string applyState_ = "idle";
  std::optional<std::string> lastError_;
  // Replaced, never changed, so that a front end may keep what it was given.
  std::shared_ptr<const std::vector<TunnelInfo>> tunnels_;
  std::chrono::steady_clock::time_point startTime_;
  std::string probedVersion_;
};

}  // namespace quorin::runtime::internal

#endif  // QUORIN_RUNTIME_RUNNER_H_
