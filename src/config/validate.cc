/*
 * Checks an agent configuration against its rules in a fixed order and stops at the first that
 * fails: document fields, then the server section, then the tunnel section, then each entry from
 * index 0 up. The internal helpers return bare messages, and Validate wraps each one with "server:
 * ", "tunnel: " or "tunnels[i]: ". Duplicate ids are caught with a TextSet, and an entry's id is
 * only checked after that entry has passed its own rules. The by-value overload runs the pointer
 * overload and, on success, moves the document into a ValidConfig.
 */
#include "config/validate.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/text_set.h"
#include "config/domain.h"
#include "net/url.h"

namespace quorin::config {

namespace {

constexpr size_t kMaxIDBytes = 64;
constexpr size_t kMaxNameBytes = 128;

// Takes int64_t so that an out-of-range value such as 1<<40 is compared whole. Both 0 and 65536
// fail.
bool validPort(int64_t p) { return p >= 1 && p <= 65535; }

std::string entryPrefix(size_t i) {
  return "tunnels[" + std::to_string(i) + "]: ";
}

}  // namespace

namespace internal {

Status validateServer(const ServerSection& s) {
  // A value that is blank after trimming counts as missing. A non-blank value goes to the parser
  // untrimmed, so a leading space makes it an invalid URI.
  if (TrimSpace(s.BaseURL).empty()) return Fail("baseUrl required");
  const auto url = net::ParseAbsoluteURL(s.BaseURL);
  // An opaque form with no "//" comes back with an empty host and fails here.
  if (!url || url->Scheme.empty() || url->Host.empty()) {
    return Fail("baseUrl must be a valid URI");
  }
  if (s.PollIntervalSeconds < 5 || s.PollIntervalSeconds > 300) {
    return Fail("pollIntervalSeconds must be 5..300");
  }
  return {};
}

Status validateTunnelSection(const TunnelSection& t) {
  if (TrimSpace(t.ServerAddr).empty()) return Fail("serverAddr required");
  if (!validPort(t.ServerPort)) return Fail("serverPort invalid");
  if (TrimSpace(t.AuthToken).empty()) return Fail("authToken required");
  // Zero means unset and is allowed. Any other value must be a port in 1..65535.
  if (t.VhostHTTPPort != 0 && !validPort(t.VhostHTTPPort)) {
    return Fail("vhostHttpPort invalid");
  }
  // Works on a trimmed, lower-cased copy, so " WSS " passes while the document keeps its text as
  // written.
  const std::string proto = ToLower(TrimSpace(t.TransportProtocol));
  if (proto != "websocket" && proto != "wss") {
    return Fail("transportProtocol must be websocket or wss");
  }
  return {};
}

Status validateTunnel(const Tunnel& t) {
  // Byte lengths, untrimmed, so "  " is a valid id.
  if (t.ID.empty() || t.ID.size() > kMaxIDBytes) return Fail("id invalid");
  if (t.Name.size() > kMaxNameBytes) return Fail("name too long");
  if (!IsValidDomain(t.Domain)) return Fail("domain invalid");
  if (TrimSpace(t.LocalIP).empty()) return Fail("localIp required");
  if (!validPort(t.LocalPort)) return Fail("localPort invalid");
  // The comparison is exact and case-sensitive. An empty scheme means unset and is allowed.
  if (!t.LocalScheme.empty() && t.LocalScheme != "http" &&
      t.LocalScheme != "https") {
    return Fail("localScheme must be http or https");
  }
  return {};
}

}  // namespace internal

Status Validate(const AgentConfig* cfg) {
  if (cfg == nullptr) return Fail("config is nil");
  // The schema version is checked before every other rule, so a wrong schema hides all other
  // faults.
  if (cfg->SchemaVersion != 1) {
    return Fail("schemaVersion: want 1, got " +
                std::to_string(cfg->SchemaVersion));
  }
  if (cfg->Version < 1) return Fail("version: must be >= 1");
  if (cfg->AgentID.empty() || cfg->AgentID.size() > kMaxIDBytes) {
    return Fail("agentId: invalid length");
  }
  if (Status s = internal::validateServer(cfg->Server); !s) {
    return Fail(Error::Prefix("server: ", s.error()));
  }
  if (Status s = internal::validateTunnelSection(cfg->Tunnel); !s) {
    return Fail(Error::Prefix("tunnel: ", s.error()));
  }
  // Filled as entries pass. Insert returning false means the id was already seen, and ids are
  // compared byte for byte.
  TextSet seen(cfg->Tunnels.size());
  for (size_t i = 0; i < cfg->Tunnels.size(); ++i) {
    const Tunnel& t = cfg->Tunnels[i];
    if (Status s = internal::validateTunnel(t); !s) {
      return Fail(Error::Prefix(entryPrefix(i), s.error()));
    }
    if (!seen.Insert(t.ID)) {
      return Fail(entryPrefix(i) + "duplicate id " + Quote(t.ID));
    }
  }
  return {};
}

Result<ValidConfig> Validate(AgentConfig cfg) {
  // The error is passed on unchanged, so prefixes and causes match the pointer overload.
  if (Status s = Validate(&cfg); !s) return Fail(s.error());
  return ValidConfig(std::move(cfg));
}

}  // namespace quorin::config
