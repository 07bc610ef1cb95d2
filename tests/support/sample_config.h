// A configuration that passes validation, shared by the tests of the modules
// that take one; each test changes only what it is about.
#ifndef QUORIN_TESTS_SUPPORT_SAMPLE_CONFIG_H_
#define QUORIN_TESTS_SUPPORT_SAMPLE_CONFIG_H_

#include <cstdint>
#include <string>

#include "config/config.h"

namespace quorin::test {

// Enabled, "Web Shop" at shop.example.test, served on 127.0.0.1:8080.
inline config::Tunnel SampleTunnel(std::string id) {
  config::Tunnel t;
  t.ID = std::move(id);
  t.Name = "Web Shop";
  t.Domain = "shop.example.test";
  t.LocalIP = "127.0.0.1";
  t.LocalPort = 8080;
  t.Enabled = true;
  return t;
}

// Agent "agent-1" polling https://cp.example.test every 15 seconds, tunnel
// server 203.0.113.10:7000 over wss with the token "secret"; no tunnels.
inline config::AgentConfig SampleConfig(int64_t version = 1) {
  config::AgentConfig c;
  c.SchemaVersion = 1;
  c.Version = version;
  c.AgentID = "agent-1";
  c.Server.BaseURL = "https://cp.example.test";
  c.Server.PollIntervalSeconds = 15;
  c.Tunnel.ServerAddr = "203.0.113.10";
  c.Tunnel.ServerPort = 7000;
  c.Tunnel.AuthToken = "secret";
  c.Tunnel.TransportProtocol = "wss";
  return c;
}

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SAMPLE_CONFIG_H_
