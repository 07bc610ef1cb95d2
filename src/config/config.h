// The agent configuration document that the control plane sends in a poll
// answer. The agent only decodes it (strictly: an unknown key anywhere
// rejects the whole document) and validates it with Validate (validate.h)
// before anything else looks at it.
#ifndef QUORIN_CONFIG_CONFIG_H_
#define QUORIN_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorin::config {

// Control-plane settings.
struct ServerSection {
  std::string BaseURL;              // "baseUrl"; validated only, never used
  int64_t PollIntervalSeconds = 0;  // "pollIntervalSeconds"; 5..300
};

// Connection to the tunnel server.
struct TunnelSection {
  std::string ServerAddr;         // "serverAddr"
  int64_t ServerPort = 0;         // "serverPort"; 1..65535
  std::string AuthToken;          // "authToken"
  bool TLSEnable = false;         // "tlsEnable"; accepted, no effect
  int64_t VhostHTTPPort = 0;      // "vhostHttpPort"; 0 or 1..65535, no effect
  std::string TransportProtocol;  // "transportProtocol"; websocket or wss
};

// One published service: a public domain mapped to a local address.
struct Tunnel {
  std::string ID;           // "id"; 1..64 bytes, unique in the document
  std::string Name;         // "name"; display name, at most 128 bytes
  std::string Domain;       // "domain"
  std::string LocalIP;      // "localIp"
  int64_t LocalPort = 0;    // "localPort"; 1..65535
  std::string LocalScheme;  // "localScheme"; "", "http" or "https"
  bool Enabled = false;     // "enabled"
};

// The whole document. A missing, null or empty "tunnels" all decode to an
// empty list: the agent draws no distinction between them.
struct AgentConfig {
  int64_t SchemaVersion = 0;  // "schemaVersion"; must be 1
  int64_t Version = 0;        // "version"; at least 1
  std::string AgentID;        // "agentId"
  ServerSection Server;       // "server"
  TunnelSection Tunnel;       // "tunnel"
  std::vector<config::Tunnel> Tunnels;  // "tunnels"
};

template <class V>
void Describe(V& v, ServerSection& s) {
  v("baseUrl", s.BaseURL);
  v("pollIntervalSeconds", s.PollIntervalSeconds);
}

template <class V>
void Describe(V& v, TunnelSection& t) {
  v("serverAddr", t.ServerAddr);
  v("serverPort", t.ServerPort);
  v("authToken", t.AuthToken);
  v("tlsEnable", t.TLSEnable, json::kOmitEmpty);
  v("vhostHttpPort", t.VhostHTTPPort, json::kOmitEmpty);
  v("transportProtocol", t.TransportProtocol);
}

template <class V>
void Describe(V& v, Tunnel& t) {
  v("id", t.ID);
  v("name", t.Name, json::kOmitEmpty);
  v("domain", t.Domain);
  v("localIp", t.LocalIP);
  v("localPort", t.LocalPort);
  v("localScheme", t.LocalScheme, json::kOmitEmpty);
  v("enabled", t.Enabled);
}

template <class V>
void Describe(V& v, AgentConfig& c) {
  v("schemaVersion", c.SchemaVersion);
  v("version", c.Version);
  v("agentId", c.AgentID);
  v("server", c.Server);
  v("tunnel", c.Tunnel);
  v("tunnels", c.Tunnels);
}

// Decodes a configuration document strictly (unknown keys at any depth are
// rejected with "json: unknown field %q"). Does not validate.
Result<AgentConfig> DecodeStrict(std::string_view bytes);

}  // namespace quorin::config

#endif  // QUORIN_CONFIG_CONFIG_H_
