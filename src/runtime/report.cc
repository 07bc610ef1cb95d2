// The status report posted on every turn, with a TCP probe of each enabled
// tunnel's local service, and what the front end is told about it.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "net/dial.h"
#include "runtime/runner.h"

namespace quorin::runtime::internal {

std::pair<bool, std::string> dialLocal(const std::string& host, int64_t port,
                                       const DialFunc& dial,
                                       std::stop_token stop) {
  std::string address = net::JoinHostPort(host, std::to_string(port));
  if (auto st = dial(address, kDialTimeout, std::move(stop)); !st) {
    return {false, address + ": " + st.error().text()};
  }
  return {true, address + " reachable"};
}

void Runner::reportStatus() {
  api::StatusReport report;
  report.ConfigVersion = knownVersion_;
  report.Agent.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now_() - startTime_)
          .count();
  report.Agent.TunnelClientRunning = manager_->Running();
  report.Agent.TunnelClientVersion = probedVersion_;
  report.Agent.ApplyState = applyState_;
  report.Agent.LastError = lastError_;

  if (appliedConfig_) {
    std::vector<api::TunnelStatus> tunnels;
    for (const config::Tunnel& t : (*appliedConfig_)->Tunnels) {
      if (stopping()) return;  // a report cut short is not posted
      api::TunnelStatus ts;
      // Asked anew for each tunnel: frpc may stop or start meanwhile.
      ts.Connected = manager_->Running() && t.Enabled;
      ts.ID = t.ID;
      if (t.Enabled) {
        // The address as configured: an empty host is the local system.
        auto [reachable, message] =
            dialLocal(t.LocalIP, t.LocalPort, dial_, shutdown_);
        ts.LocalReachable = reachable;
        ts.Message = std::move(message);
      }
      tunnels.push_back(std::move(ts));
    }
    if (!tunnels.empty()) report.Tunnels = std::move(tunnels);
  }

  if (stopping()) return;
  if (auto st = client_->PostStatus(report, shutdown_); !st) {
    if (stopping()) return;
    logger_->Warn("status report failed", {{"err", st.error()}});
    notifyConfigError(
        [this](const std::string& s, const std::string& m) { notify(s, m); },
        manager_->Running(), "状态上报失败: " + errDetail(&st.error()));
    return;
  }
  notifyClientState();
}

}  // namespace quorin::runtime::internal
