// The running agent's own account of how it stands, kept as status.json in
// its data directory for `quorin-agent status` to read: no listener needed.
// The agent rewrites it at start-up, after every turn and after every change
// of frpc's state, and marks it stopped at shutdown. It is written whole and
// renamed into place (owner-only, like every file of the data directory), so
// a reader sees the last complete account or the one before it.
#ifndef QUORIN_RUNTIME_STATUS_FILE_H_
#define QUORIN_RUNTIME_STATUS_FILE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorin::runtime {

// The words of TunnelEntry::State.
inline constexpr char kTunnelOnline[] = "online";      // frpc says it serves it
inline constexpr char kTunnelOffline[] = "offline";    // Reason says why
inline constexpr char kTunnelDisabled[] = "disabled";  // switched off
inline constexpr char kTunnelUnknown[] = "unknown";    // frpc tells no state

// One tunnel of the applied configuration, disabled ones included.
struct TunnelEntry {
  std::string ID;
  std::string Name;       // the tunnel's name, or its domain when unnamed
  std::string Domain;     // the public domain
  std::string LocalAddr;  // "127.0.0.1:8080"
  bool Enabled = false;
  bool Connected = false;  // as the status report says
  std::string State;       // one of the words above
  std::string Reason;      // why offline: frpc's reason, or ours
  bool LocalReachable = false;
  std::string LocalMessage;  // the probe's message; empty before a probe
};

// What frpc is doing.
struct FrpcEntry {
  bool Running = false;
  std::string Version;  // from `frpc -v`; empty when unknown
  // "logged in", "not logged in", or "unknown" when frpc tells no state.
  std::string Server;
  std::string Error;  // frpc's last connect error while not logged in
};

struct StatusFile {
  int64_t Pid = 0;
  std::string StartedAt;  // UTC times as FormatUTC writes them
  std::string UpdatedAt;
  std::string StoppedAt;  // set once the agent has stopped
  int64_t PollIntervalSeconds = 0;
  int64_t ConfigVersion = 0;
  std::string ApplyState;  // "idle", "active", "failed"
  std::optional<std::string> LastError;
  std::string LastContact;  // the last good exchange with the control plane
  FrpcEntry Frpc;
  std::vector<TunnelEntry> Tunnels;
};

template <class V>
void Describe(V& v, TunnelEntry& t) {
  v("id", t.ID);
  v("name", t.Name);
  v("domain", t.Domain);
  v("localAddr", t.LocalAddr);
  v("enabled", t.Enabled);
  v("connected", t.Connected);
  v("state", t.State);
  v("reason", t.Reason, json::kOmitEmpty);
  v("localReachable", t.LocalReachable);
  v("localMessage", t.LocalMessage, json::kOmitEmpty);
}

template <class V>
void Describe(V& v, FrpcEntry& f) {
  v("running", f.Running);
  v("version", f.Version, json::kOmitEmpty);
  v("server", f.Server);
  v("error", f.Error, json::kOmitEmpty);
}

template <class V>
void Describe(V& v, StatusFile& s) {
  v("pid", s.Pid);
  v("startedAt", s.StartedAt);
  v("updatedAt", s.UpdatedAt);
  v("stoppedAt", s.StoppedAt, json::kOmitEmpty);
  v("pollIntervalSeconds", s.PollIntervalSeconds);
  v("configVersion", s.ConfigVersion);
  v("applyState", s.ApplyState);
  v("lastError", s.LastError, json::kOmitEmpty);
  v("lastContact", s.LastContact, json::kOmitEmpty);
  v("frpc", s.Frpc);
  v("tunnels", s.Tunnels);
}

// Replaces status.json in `dir` by `s`: written as status.json.tmp, then
// renamed over. Not flushed to the disk: the file is rewritten often and a
// power cut costs at most the last account.
Status WriteStatusFile(const std::string& dir, const StatusFile& s);

// Reads status.json in `dir`. A missing file has ErrorKind::kNotExist; a
// file that does not decode is "read <path>: <decoding error>".
Result<StatusFile> ReadStatusFile(const std::string& dir);

// "2026-12-17T23:40:01Z": whole seconds, UTC.
std::string FormatUTC(std::chrono::system_clock::time_point t);
// The time FormatUTC wrote; nothing for any other text, or for a time that
// system_clock cannot hold.
std::optional<std::chrono::system_clock::time_point> ParseUTC(
    std::string_view s);

}  // namespace quorin::runtime

#endif  // QUORIN_RUNTIME_STATUS_FILE_H_
