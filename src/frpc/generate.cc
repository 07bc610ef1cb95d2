#include "frpc/generate.h"

#include <string>
#include <unordered_set>

#include "base/text.h"
#include "config/validate.h"

namespace quorin::frpc {

namespace internal {

std::string sanitizeProxyName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const char c = name[0];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A whole multi-byte character, or one invalid byte.
      out += '_';
      name.remove_prefix(DecodeRune(name).size);
      continue;
    }
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                      c == '.';
    out += keep ? c : '_';
    name.remove_prefix(1);
  }
  if (out.empty()) return "proxy";
  return out;
}

}  // namespace internal

namespace {

using internal::sanitizeProxyName;

std::string proxyName(const config::Tunnel& t) {
  return t.Name.empty() ? t.ID : sanitizeProxyName(t.Name);
}

// A name no earlier table uses: the first holder of a name keeps it, a later
// one gets "_<cleaned id>", then "_2", "_3", ... on top of that.
std::string uniqueName(std::string name, const config::Tunnel& t,
                       const std::unordered_set<std::string>& taken) {
  if (!taken.contains(name)) return name;
  name += "_";
  name += sanitizeProxyName(t.ID);
  if (!taken.contains(name)) return name;
  for (size_t n = 2;; ++n) {
    std::string candidate = name + "_" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

void appendLine(std::string& out, std::string_view key, std::string_view q) {
  out += key;
  out += " = ";
  out += q;
  out += '\n';
}

}  // namespace

Result<std::string> GenerateTOML(const config::AgentConfig* cfg) {
  if (cfg == nullptr) return Fail("config is nil");
  if (Status s = config::Validate(cfg); !s) return Fail(s.error());

  const config::TunnelSection& ts = cfg->Tunnel;
  std::string out;
  out.reserve(256 + cfg->Tunnels.size() * 192);
  appendLine(out, "serverAddr", Quote(ts.ServerAddr));
  appendLine(out, "serverPort", std::to_string(ts.ServerPort));
  out += '\n';
  out += "auth.method = \"token\"\n";
  appendLine(out, "auth.token", Quote(ts.AuthToken));
  appendLine(out, "transport.protocol",
             Quote(ToLower(TrimSpace(ts.TransportProtocol))));
  out += '\n';

  std::unordered_set<std::string> taken;
  taken.reserve(cfg->Tunnels.size());
  bool first = true;
  for (const config::Tunnel& t : cfg->Tunnels) {
    if (!t.Enabled) continue;
    if (!first) out += '\n';
    first = false;
    std::string name = uniqueName(proxyName(t), t, taken);
    out += "[[proxies]]\n";
    appendLine(out, "name", Quote(name));
    out += "type = \"http\"\n";
    appendLine(out, "localIP", Quote(t.LocalIP));
    appendLine(out, "localPort", std::to_string(t.LocalPort));
    out += "customDomains = [";
    out += Quote(ToLower(t.Domain));
    out += "]\n";
    if (t.LocalScheme == "https") out += "transport.useEncryption = true\n";
    taken.insert(std::move(name));
  }
  return out;
}

}  // namespace quorin::frpc
