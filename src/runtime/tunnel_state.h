// How each tunnel stands: the applied configuration read against what frpc
// says of itself. A tunnel counts as connected only when frpc runs, the
// tunnel is enabled and, where frpc tells its state, frpc says it serves the
// tunnel's proxy; an frpc that tells nothing is taken at its running. Also
// the records that tell the user when a tunnel or its local service comes
// or goes, each once per change.
#ifndef QUORIN_RUNTIME_TUNNEL_STATE_H_
#define QUORIN_RUNTIME_TUNNEL_STATE_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "frpc/client_state.h"
#include "net/probe.h"

namespace quorin::runtime::internal {

enum class TunnelState {
  kDisabled,  // switched off in the configuration
  kUnknown,   // frpc runs but tells no state: connected by the old rule
  kPending,   // frpc is logged in and has not yet said how the proxy went
  kOnline,    // frpc serves it
  kOffline,   // Reason says why
};

struct TunnelView {
  TunnelState State = TunnelState::kDisabled;
  std::string Reason;  // kOffline and kPending

  bool Connected() const {
    return State == TunnelState::kOnline || State == TunnelState::kUnknown;
  }
};

// The word of the status file: "online", "offline", "disabled", "unknown"
// (pending is offline there).
std::string_view Word(TunnelState s);

// The view of an enabled tunnel whose proxy frpc calls `proxy`.
TunnelView ViewProxy(std::string_view proxy, const frpc::ClientState& s);

// One view per tunnel of `cfg`, in order, disabled ones included.
// `proxies` holds the proxy name of each enabled tunnel (frpc::ProxyNames).
std::vector<TunnelView> ViewTunnels(const config::AgentConfig& cfg,
                                    std::span<const std::string> proxies,
                                    const frpc::ClientState& s);

// Whether frpc has told what a report waits for after a start: that it
// ended, that it could not log in, or how every proxy in `proxies` went.
bool Settled(const frpc::ClientState& s, std::span<const std::string> proxies);

// A tunnel as the user knows it: its name, or its domain when unnamed.
std::string DisplayName(const config::Tunnel& t);
// The local service's address: LocalIP (127.0.0.1 when empty) and port.
std::string LocalAddr(const config::Tunnel& t);

// The records of tunnels and local services coming and going. A state that
// nobody can vouch for (frpc tells nothing, or has not yet said) is no
// change; neither is another reason for the same state.
class TunnelLog {
 public:
  explicit TunnelLog(Logger* log) : log_(log) {}

  // "tunnel online" (name, domain) and "tunnel offline" (name, reason).
  void States(const config::AgentConfig& cfg,
              std::span<const TunnelView> views);
  // "local service unreachable" and "local service reachable again" (name,
  // message); `probes` holds one result per enabled tunnel. The first
  // outcome is news only when the service is down.
  void Probes(const config::AgentConfig& cfg,
              std::span<const net::ProbeResult> probes);

 private:
  Logger* log_;
  std::map<std::string, bool, std::less<>> online_;     // by tunnel id
  std::map<std::string, bool, std::less<>> reachable_;  // by tunnel id
};

}  // namespace quorin::runtime::internal

#endif  // QUORIN_RUNTIME_TUNNEL_STATE_H_
