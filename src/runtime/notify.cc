// What the front end and the control plane are told in words: the state
// words, short one-line error details and the tunnels a front end shows.
#include <string>

#include "base/text.h"
#include "runtime/runner.h"
#include "runtime/tunnel_state.h"

namespace quorin::runtime::internal {

namespace {
constexpr size_t kDetailRunes = 120;
}

std::string_view Word(ApplyState s) {
  switch (s) {
    case ApplyState::kIdle:
      return "idle";
    case ApplyState::kActive:
      return "active";
    case ApplyState::kFailed:
      return "failed";
  }
  return "idle";
}

std::string_view Word(Health h) {
  switch (h) {
    case Health::kStarting:
      return "starting";
    case Health::kOnline:
      return "online";
    case Health::kDegraded:
      return "degraded";
    case Health::kError:
      return "error";
  }
  return "error";
}

std::string errDetail(const Error* err) {
  if (err == nullptr) return "";
  std::string_view s = TrimSpace(err->text());
  s = s.substr(0, s.find_first_of("\r\n"));
  size_t runes = 0;
  size_t cut = 0;  // byte offset after kDetailRunes characters
  for (size_t i = 0; i < s.size(); ++runes) {
    if (runes == kDetailRunes) cut = i;
    i += DecodeRune(s.substr(i)).Size;
  }
  if (runes <= kDetailRunes) return std::string(s);
  // The excerpt is cut by characters; bad bytes in it come out as U+FFFD.
  return ReplaceInvalidUtf8(s.substr(0, cut)) + "\u2026";
}

std::vector<TunnelInfo> tunnelInfosFrom(const config::AgentConfig& cfg) {
  std::vector<TunnelInfo> out;
  out.reserve(cfg.Tunnels.size());
  for (const config::Tunnel& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    out.push_back(TunnelInfo{
        .Name = DisplayName(t),
        .Domain = t.Domain,
        .LocalAddr = LocalAddr(t),
    });
  }
  return out;
}

std::string offlineMessage(const std::vector<TunnelInfo>& tunnels) {
  std::string names;
  for (const TunnelInfo& t : tunnels) {
    if (t.Connected) continue;
    if (!names.empty()) names += ", ";
    names += t.Name;
  }
  if (names.empty()) return "";
  Error err(names);
  return "隧道未连接: " + errDetail(&err);
}

}  // namespace quorin::runtime::internal
