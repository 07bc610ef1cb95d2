// The records exchanged with the control plane's agent API, in the member
// order of their JSON form.
#ifndef QUORIN_API_WIRE_H_
#define QUORIN_API_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/version.h"

namespace quorin::api {

// The agent version sent with every enrollment.
inline constexpr const char* kAgentVersion = kVersion;

// Body of the enrollment request; nothing is ever left out.
struct EnrollRequest {
  std::string EnrollmentToken;
  std::string Hostname;      // empty when the host name cannot be read
  std::string Platform;      // "windows", "linux"
  std::string Arch;          // "amd64", "arm64"
  std::string AgentVersion;  // always kAgentVersion; Enroll sets it
};

// Body of a successful enrollment answer. Missing members stay empty.
struct EnrollResult {
  std::string AgentID;
  std::string AgentToken;
  std::string ServerBaseURL;
};

// The agent's own state in a status report.
struct AgentStatus {
  int64_t UptimeSeconds = 0;
  bool TunnelClientRunning = false;
  std::string TunnelClientVersion;       // left out when empty
  std::string ApplyState;                // "idle", "active", "failed"
  std::optional<std::string> LastError;  // left out when absent
};

struct TunnelStatus {
  std::string ID;
  bool Connected = false;
  bool LocalReachable = false;
  std::string Message;  // left out when empty
};

// Body of the status report.
struct StatusReport {
  int64_t ConfigVersion = 0;
  AgentStatus Agent;
  // Absent: written as null; empty: written as [].
  std::optional<std::vector<TunnelStatus>> Tunnels;
};

template <class V>
void Describe(V& v, EnrollRequest& r) {
  v("enrollmentToken", r.EnrollmentToken);
  v("hostname", r.Hostname);
  v("platform", r.Platform);
  v("arch", r.Arch);
  v("agentVersion", r.AgentVersion);
}

template <class V>
void Describe(V& v, EnrollResult& r) {
  v("agentId", r.AgentID);
  v("agentToken", r.AgentToken);
  v("serverBaseUrl", r.ServerBaseURL);
}

template <class V>
void Describe(V& v, AgentStatus& a) {
  v("uptimeSeconds", a.UptimeSeconds);
  v("tunnelClientRunning", a.TunnelClientRunning);
  v("tunnelClientVersion", a.TunnelClientVersion, json::kOmitEmpty);
  v("applyState", a.ApplyState);
  v("lastError", a.LastError, json::kOmitEmpty);
}

template <class V>
void Describe(V& v, TunnelStatus& t) {
  v("id", t.ID);
  v("connected", t.Connected);
  v("localReachable", t.LocalReachable);
  v("message", t.Message, json::kOmitEmpty);
}

template <class V>
void Describe(V& v, StatusReport& r) {
  v("configVersion", r.ConfigVersion);
  v("agent", r.Agent);
  v("tunnels", r.Tunnels);
}

namespace internal {

// First reading of a poll answer: whether it only says "nothing new".
struct ConfigPollEnvelope {
  std::optional<bool> Unchanged;  // absent when missing or null
  int64_t Version = 0;
};

template <class V>
void Describe(V& v, ConfigPollEnvelope& e) {
  v("unchanged", e.Unchanged);
  v("version", e.Version);
}

}  // namespace internal
}  // namespace quorin::api

#endif  // QUORIN_API_WIRE_H_
