/*
 * Decodes a configuration strictly into a zero-valued AgentConfig, passing any decoding error on
 * unchanged.
 */
#include "config/config.h"

namespace quorin::config {

Result<AgentConfig> DecodeStrict(std::string_view bytes) {
  AgentConfig cfg;
  if (Status s = json::Decode(bytes, cfg, json::Mode::kStrict); !s) {
    return Fail(s.error());
  }
  return cfg;
}

}  // namespace quorin::config
