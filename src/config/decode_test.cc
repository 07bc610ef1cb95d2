/*
 * Tests DecodeStrict on one complete sample document and on variants made by replacing a single
 * piece of its text. The tests cover field mapping, rejection of unknown keys at every nesting
 * level and case-insensitive key matching. They also cover the three spellings of no tunnels, zero
 * values for missing members, and failures on wrong types or extra text. Some cases also run
 * Validate, to show that the decoded result passes it or which error it gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/validate.h"

namespace quorin::config {
namespace {

// Every section is present. The second tunnel omits name and the first omits localScheme, so both
// decode to empty strings.
constexpr std::string_view kDocument = R"({
  "schemaVersion": 1,
  "version": 42,
  "agentId": "agent-1",
  "server": {"baseUrl": "https://cp.example.test", "pollIntervalSeconds": 30},
  "tunnel": {
    "serverAddr": "203.0.113.10", "serverPort": 7000, "authToken": "tok",
    "tlsEnable": true, "vhostHttpPort": 8080, "transportProtocol": "wss"
  },
  "tunnels": [
    {"id": "t1", "name": "Web Shop", "domain": "Shop.Example.test",
     "localIp": "127.0.0.1", "localPort": 8080, "enabled": true},
    {"id": "t2", "domain": "admin.example.test", "localIp": "192.168.1.20",
     "localPort": 8443, "localScheme": "https", "enabled": false}
  ]
})";

TEST(DecodeStrict, FullDocument) {
  Result<AgentConfig> got = DecodeStrict(kDocument);
  ASSERT_TRUE(got) << got.error().text();
  const AgentConfig& c = *got;
  EXPECT_EQ(c.SchemaVersion, 1);
  EXPECT_EQ(c.Version, 42);
  EXPECT_EQ(c.AgentID, "agent-1");
  EXPECT_EQ(c.Server.BaseURL, "https://cp.example.test");
  EXPECT_EQ(c.Server.PollIntervalSeconds, 30);
  EXPECT_EQ(c.Tunnel.ServerAddr, "203.0.113.10");
  EXPECT_EQ(c.Tunnel.ServerPort, 7000);
  EXPECT_EQ(c.Tunnel.AuthToken, "tok");
  EXPECT_TRUE(c.Tunnel.TLSEnable);
  EXPECT_EQ(c.Tunnel.VhostHTTPPort, 8080);
  EXPECT_EQ(c.Tunnel.TransportProtocol, "wss");
  ASSERT_EQ(c.Tunnels.size(), 2u);
  EXPECT_EQ(c.Tunnels[0].ID, "t1");
  EXPECT_EQ(c.Tunnels[0].Name, "Web Shop");
  EXPECT_EQ(c.Tunnels[0].Domain, "Shop.Example.test");
  EXPECT_EQ(c.Tunnels[0].LocalIP, "127.0.0.1");
  EXPECT_EQ(c.Tunnels[0].LocalPort, 8080);
  EXPECT_EQ(c.Tunnels[0].LocalScheme, "");
  EXPECT_TRUE(c.Tunnels[0].Enabled);
  EXPECT_EQ(c.Tunnels[1].Name, "");
  EXPECT_EQ(c.Tunnels[1].LocalScheme, "https");
  EXPECT_FALSE(c.Tunnels[1].Enabled);
  EXPECT_TRUE(Validate(&c));
}

// Replaces the first occurrence of `from` in the sample document.
std::string variant(std::string_view from, std::string_view to) {
  std::string s(kDocument);
  const size_t at = s.find(from);
  // A `from` not found in the sample fails the calling test rather than silently returning the
  // unchanged document, which could otherwise let a case such as the case-insensitive one pass
  // without testing anything.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeStrict, UnknownKeyAtAnyDepthRejectsDocument) {
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {variant(R"("version": 42,)", R"("version": 42, "extra": {"a": [1]},)"),
       R"(json: unknown field "extra")"},
      {variant(R"("pollIntervalSeconds": 30)",
               R"("pollIntervalSeconds": 30, "timeout": 5)"),
       R"(json: unknown field "timeout")"},
      {variant(R"("serverPort": 7000,)", R"("serverPort": 7000, "proxy": null,)"),
       R"(json: unknown field "proxy")"},
      {variant(R"("localScheme": "https",)",
               R"("localScheme": "https", "local_ip": "x",)"),
       R"(json: unknown field "local_ip")"},
  };
  // Each case adds one unknown key at a different depth: top level, server, tunnel and a tunnel
  // entry. The key is refused whatever its value, even null or a nested object.
  for (const auto& c : cases) {
    Result<AgentConfig> got = DecodeStrict(c.doc);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DecodeStrict, KeysMatchCaseInsensitively) {
  // "SchemaVersion" and "LOCALIP" still fill their fields, both at top level and inside a tunnel
  // entry; only names matching no field fail.
  Result<AgentConfig> got = DecodeStrict(
      variant(R"("schemaVersion": 1)", R"("SchemaVersion": 1)"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->SchemaVersion, 1);

  got = DecodeStrict(variant(R"("localIp": "127.0.0.1")",
                             R"("LOCALIP": "127.0.0.1")"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Tunnels[0].LocalIP, "127.0.0.1");
}

TEST(DecodeStrict, MissingNullOrEmptyTunnelsMeanNone) {
  for (std::string_view tunnels : {"", R"(, "tunnels": null)", R"(, "tunnels": [])"}) {
    const std::string doc =
        R"({"schemaVersion":1,"version":1,"agentId":"a",)"
        R"("server":{"baseUrl":"http://h","pollIntervalSeconds":5},)"
        R"("tunnel":{"serverAddr":"s","serverPort":1,"authToken":"t",)"
        R"("transportProtocol":"websocket"})" +
        std::string(tunnels) + "}";
    Result<AgentConfig> got = DecodeStrict(doc);
    ASSERT_TRUE(got) << doc << ": " << got.error().text();
    EXPECT_TRUE(got->Tunnels.empty());
    EXPECT_TRUE(Validate(&*got)) << doc;
  }
}

TEST(DecodeStrict, MissingMembersKeepZeroValues) {
  // An empty object decodes without error and leaves every field at zero. It is Validate that
  // refuses it, with an error naming schemaVersion.
  Result<AgentConfig> got = DecodeStrict("{}");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->SchemaVersion, 0);
  EXPECT_EQ(got->Server.PollIntervalSeconds, 0);
  EXPECT_EQ(Validate(&*got).error().text(), "schemaVersion: want 1, got 0");
}

TEST(DecodeStrict, WrongTypesAndTrailingDataFail) {
  // A quoted number, a fraction for an integer, 1 for a bool, a number for a string, text after
  // the document, a top-level array and empty input must each fail to decode.
  for (const std::string& doc : {
           variant(R"("version": 42)", R"("version": "42")"),
           variant(R"("version": 42)", R"("version": 4.5)"),
           variant(R"("enabled": true)", R"("enabled": 1)"),
           variant(R"("serverAddr": "203.0.113.10")", R"("serverAddr": 5)"),
           std::string(kDocument) + " {}",
           std::string("[]"),
           std::string(""),
       }) {
    EXPECT_FALSE(DecodeStrict(doc)) << doc;
  }
}

}  // namespace
}  // namespace quorin::config
