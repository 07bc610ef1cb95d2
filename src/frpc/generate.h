// The text of frpc.toml: the connection to the tunnel server followed by one
// [[proxies]] table (an HTTP proxy) for each enabled tunnel. Every string is
// written in the quoted form of base/text.h (Quote), so any value yields a
// well-formed file or one that frpc rejects at verification; nothing a
// document holds can add lines or keys of its own.
#ifndef QUORIN_FRPC_GENERATE_H_
#define QUORIN_FRPC_GENERATE_H_

#include <string>
#include <string_view>
#include <vector>

#include "config/validate.h"

namespace quorin::frpc {

// The whole file text for a validated configuration; there is nothing left
// to fail. Proxy names are the cleaned display name, or the tunnel id when
// the name is empty. frpc refuses two proxies of one name, so a later enabled
// tunnel whose name is already taken gets "_" and its cleaned id appended,
// then "_2", "_3", ... until the name is free; the first tunnel keeps its
// name.
std::string GenerateTOML(const config::ValidConfig& cfg);

// The proxy name of each enabled tunnel of `cfg`, in order: the names
// GenerateTOML writes, by which frpc's log speaks of the tunnels.
std::vector<std::string> ProxyNames(const config::AgentConfig& cfg);

namespace internal {
// Keeps ASCII letters, digits, '-', '_' and '.'; every other character
// (a whole UTF-8 sequence, or one invalid byte) becomes one '_'. An empty
// name gives "proxy".
std::string sanitizeProxyName(std::string_view name);
}  // namespace internal

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_GENERATE_H_
