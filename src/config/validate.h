// Validation of the agent configuration document: it only reads the
// document and reports the first rule that fails. A document that passes
// becomes a ValidConfig, which is what the rest of the agent takes, so each
// document is validated once, where it is decoded.
#ifndef QUORIN_CONFIG_VALIDATE_H_
#define QUORIN_CONFIG_VALIDATE_H_

#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace quorin::config {

// Success, or the first failed rule, e.g. "config is nil",
// "server: pollIntervalSeconds must be 5..300" or
// "tunnels[2]: localIp required". Section and entry errors are wrapped with
// their prefix, so the inner error stays reachable through Error::cause().
Status Validate(const AgentConfig* cfg);

class ValidConfig;

// Validates `cfg` as above and, when it passes, keeps it as a ValidConfig.
Result<ValidConfig> Validate(AgentConfig cfg);

// A configuration that has passed Validate; only Validate makes one. It is
// read-only and move-only: a copy of twenty thousand tunnels is never made
// by accident.
class ValidConfig {
 public:
  ValidConfig(ValidConfig&&) = default;
  ValidConfig& operator=(ValidConfig&&) = default;

  const AgentConfig& operator*() const { return cfg_; }
  const AgentConfig* operator->() const { return &cfg_; }

 private:
  friend Result<ValidConfig> Validate(AgentConfig cfg);
  explicit ValidConfig(AgentConfig cfg) : cfg_(std::move(cfg)) {}

  AgentConfig cfg_;
};

namespace internal {
// The section rules, returning the inner message without a prefix.
Status validateServer(const ServerSection& s);
Status validateTunnelSection(const TunnelSection& t);
Status validateTunnel(const Tunnel& t);
}  // namespace internal

}  // namespace quorin::config

#endif  // QUORIN_CONFIG_VALIDATE_H_
