// Validation of the agent configuration document. Every user of a document
// runs Validate before relying on it; it only reads the document and reports
// the first rule that fails.
#ifndef QUORIN_CONFIG_VALIDATE_H_
#define QUORIN_CONFIG_VALIDATE_H_

#include "base/error.h"
#include "config/config.h"

namespace quorin::config {

// Success, or the first failed rule, e.g. "config is nil",
// "server: pollIntervalSeconds must be 5..300" or
// "tunnels[2]: localIp required". Section and entry errors are wrapped with
// their prefix, so the inner error stays reachable through Error::cause().
Status Validate(const AgentConfig* cfg);

namespace internal {
// The section rules, returning the inner message without a prefix.
Status validateServer(const ServerSection& s);
Status validateTunnelSection(const TunnelSection& t);
Status validateTunnel(const Tunnel& t);
}  // namespace internal

}  // namespace quorin::config

#endif  // QUORIN_CONFIG_VALIDATE_H_
