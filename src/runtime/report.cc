// The status report posted on every turn: a function of the loop's state,
// the supervisor's answers and the probes of the local services.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runner.h"

namespace quorin::runtime::internal {

std::vector<net::ProbeTarget> probeTargets(const LoopState& state) {
  std::vector<net::ProbeTarget> out;
  if (!state.Applied) return out;
  for (const config::Tunnel& t : (*state.Applied)->Tunnels) {
    // The address as configured: an empty host is the local system.
    if (t.Enabled) out.push_back({t.LocalIP, t.LocalPort});
  }
  return out;
}

api::StatusReport BuildReport(const LoopState& state,
                              std::chrono::steady_clock::time_point now,
                              const std::function<bool()>& running,
                              std::span<const net::ProbeResult> probes,
                              std::span<const TunnelView> views) {
  api::StatusReport report;
  report.ConfigVersion = state.KnownVersion;
  report.Agent.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - state.StartTime)
          .count();
  report.Agent.TunnelClientRunning = running();
  report.Agent.TunnelClientVersion = state.ProbedVersion;
  report.Agent.ApplyState = std::string(Word(state.Apply));
  report.Agent.LastError = state.LastError;
  if (!state.Applied || (*state.Applied)->Tunnels.empty()) return report;

  const std::vector<config::Tunnel>& applied = (*state.Applied)->Tunnels;
  std::vector<api::TunnelStatus> tunnels;
  tunnels.reserve(applied.size());
  size_t next_probe = 0;
  for (size_t i = 0; i < applied.size(); ++i) {
    const config::Tunnel& t = applied[i];
    api::TunnelStatus ts;
    // Where frpc speaks for itself, a tunnel it does not serve is not
    // connected, however well frpc runs.
    const bool frpc_serves = views.empty() || views[i].Connected();
    ts.Connected = running() && t.Enabled && frpc_serves;
    ts.ID = t.ID;
    if (t.Enabled && next_probe < probes.size()) {
      ts.LocalReachable = probes[next_probe].Reachable;
      ts.Message = probes[next_probe].Message;
      ++next_probe;
    }
    tunnels.push_back(std::move(ts));
  }
  report.Tunnels = std::move(tunnels);
  return report;
}

}  // namespace quorin::runtime::internal
