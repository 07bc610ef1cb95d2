/*
 * Reads what frpc reports about itself against the configured tunnels to give each tunnel a state
 * and a reason. It also logs each change in a tunnel's state or in its local service's
 * reachability once. ViewTunnels pairs each enabled tunnel, in order, with the next proxy name and
 * hands it to ViewProxy. Settled reads the same state to tell whether a start has been fully
 * reported. TunnelLog keeps the last logged outcome per tunnel ID between calls, so the same view
 * repeated logs nothing.
 */
#include "runtime/tunnel_state.h"

#include <set>
#include <utility>

#include "net/host_port.h"

namespace quorin::runtime::internal {

namespace {

// frpc's log cannot name a proxy whose name spans lines or holds an escape
// sequence: for such a tunnel frpc tells nothing.
bool readable(std::string_view proxy) {
  // A name holding CR, LF or ESC is never looked up, so ViewProxy gives it kUnknown and Settled
  // does not wait for it.
  return proxy.find_first_of("\r\n\x1b") == std::string_view::npos;
}

}  // namespace

TunnelView ViewProxy(std::string_view proxy, const frpc::ClientState& s) {
  // The order matters: not running outranks everything, and silence or an unreadable name gives
  // kUnknown before login is looked at.
  if (!s.Running) return {TunnelState::kOffline, "frpc not running"};
  if (!s.Informs || !readable(proxy)) return {TunnelState::kUnknown, ""};
  if (!s.LoggedIn) {
    std::string reason = "frpc not logged in";
    if (!s.ConnectError.empty()) reason += ": " + s.ConnectError;
    return {TunnelState::kOffline, std::move(reason)};
  }
  auto it = s.Proxies.find(proxy);
  if (it == s.Proxies.end()) {
    return {TunnelState::kPending, "frpc has not started its proxy yet"};
  }
  if (it->second.Started) return {TunnelState::kOnline, ""};
  return {TunnelState::kOffline, it->second.Error};
}

std::string_view Word(TunnelState s) {
  switch (s) {
    case TunnelState::kDisabled:
      return "disabled";
    case TunnelState::kUnknown:
      return "unknown";
    case TunnelState::kOnline:
      return "online";
    case TunnelState::kPending:
    case TunnelState::kOffline:
      return "offline";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::vector<TunnelView> ViewTunnels(const config::AgentConfig& cfg,
                                    std::span<const std::string> proxies,
                                    const frpc::ClientState& s) {
  std::vector<TunnelView> out;
  out.reserve(cfg.Tunnels.size());
  size_t next = 0;
  for (const config::Tunnel& t : cfg.Tunnels) {
    // Disabled tunnels take no proxy name, and tunnels left over once names run out show as
    // disabled; tunnels [on, off, on] with [p0, p1] map to p0, disabled, p1.
    if (!t.Enabled || next >= proxies.size()) {
      out.push_back({TunnelState::kDisabled, ""});
      continue;
    }
    out.push_back(ViewProxy(proxies[next++], s));
  }
  return out;
}

bool Settled(const frpc::ClientState& s, std::span<const std::string> proxies) {
  if (!s.Running) return true;
  if (!s.Informs) return false;
  // Not logged in is settled only once a connect error is known; an empty error means login is
  // still under way.
  if (!s.LoggedIn) return !s.ConnectError.empty();
  for (const std::string& p : proxies) {
    if (readable(p) && !s.Proxies.contains(p)) return false;
  }
  return true;
}

std::string DisplayName(const config::Tunnel& t) {
  return t.Name.empty() ? t.Domain : t.Name;
}

std::string LocalAddr(const config::Tunnel& t) {
  return net::JoinHostPort(t.LocalIP.empty() ? "127.0.0.1" : t.LocalIP,
                           std::to_string(t.LocalPort));
}

void TunnelLog::States(const config::AgentConfig& cfg,
                       std::span<const TunnelView> views) {
  std::set<std::string_view> enabled;
  for (size_t i = 0; i < cfg.Tunnels.size() && i < views.size(); ++i) {
    const config::Tunnel& t = cfg.Tunnels[i];
    const TunnelView& v = views[i];
    if (!t.Enabled) continue;
    enabled.insert(t.ID);
    if (v.State != TunnelState::kOnline && v.State != TunnelState::kOffline) {
      continue;
    }
    const bool online = v.State == TunnelState::kOnline;
    auto [it, added] = online_.try_emplace(t.ID, online);
    // A first online or offline is always logged; after that only a flip is, so a new reason for
    // the same state logs nothing.
    if (!added && it->second == online) continue;
    it->second = online;
    if (online) {
      log_->Info("tunnel online",
                 {{"name", DisplayName(t)}, {"domain", t.Domain}});
    } else {
      log_->Info("tunnel offline",
                 {{"name", DisplayName(t)}, {"reason", v.Reason}});
    }
  }
  // A tunnel that is gone, or switched off, starts afresh when it is back.
  std::erase_if(online_,
                [&](const auto& e) { return !enabled.contains(e.first); });
}

void TunnelLog::Probes(const config::AgentConfig& cfg,
                       std::span<const net::ProbeResult> probes) {
  std::set<std::string_view> enabled;
  size_t next = 0;
  for (const config::Tunnel& t : cfg.Tunnels) {
    // Probes are paired with enabled tunnels the same way ViewTunnels pairs proxy names.
    if (!t.Enabled || next >= probes.size()) continue;
    const net::ProbeResult& p = probes[next++];
    enabled.insert(t.ID);
    // A cancelled probe changes nothing but still keeps the tunnel's entry, because its ID is
    // already in enabled.
    if (p.Cancelled) continue;
    auto [it, added] = reachable_.try_emplace(t.ID, p.Reachable);
    // A new entry is skipped when reachable and logged when not; an existing one is logged only
    // when reachability flips.
    if (added ? p.Reachable : it->second == p.Reachable) continue;
    it->second = p.Reachable;
    log_->Info(p.Reachable ? "local service reachable again"
                           : "local service unreachable",
               {{"name", DisplayName(t)}, {"message", p.Message}});
  }
  std::erase_if(reachable_,
                [&](const auto& e) { return !enabled.contains(e.first); });
}

}  // namespace quorin::runtime::internal
