/*
 * Tests Validate through a table. Each Case mutates a fresh valid sample configuration and gives
 * the exact error text expected, plus the text of the wrapped cause when a prefix was added. The
 * table pins every boundary, and it pins the order in which rules are checked by setting several
 * faults at once and expecting only the first. Separate tests cover how a ValidConfig can be made,
 * a null document, the unprefixed helper messages, that validation leaves the document unchanged,
 * and a duplicate id found among five thousand entries.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/sample_config.h"

namespace quorin::config {
namespace {

using test::SampleTunnel;

// Three entries with distinct ids t1, t2 and t3, so cases can break entry 0, 1 or 2 and can make
// duplicates by renaming one entry to another's id.
AgentConfig validConfig() {
  AgentConfig c = test::SampleConfig();
  c.Tunnels = {SampleTunnel("t1"), SampleTunnel("t2"), SampleTunnel("t3")};
  return c;
}

struct Case {
  // Also used as the parameterized test name, so it must be unique and use only letters, digits
  // and underscores.
  const char* label;
  // Applied to a fresh copy of validConfig(), so cases never see each other's changes.
  std::function<void(AgentConfig&)> mutate;
  std::string want;   // full error text; empty for success
  // Empty means the error must have no cause at all. That holds for document-level and
  // duplicate-id errors, which are not wrapped.
  std::string inner;  // text of the wrapped cause, when the error has a prefix
};

// Lets gtest print a failing parameter by its label instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ValidateTest : public testing::TestWithParam<Case> {};

TEST_P(ValidateTest, FirstFailedRule) {
  const Case& c = GetParam();
  AgentConfig cfg = validConfig();
  c.mutate(cfg);
  const Status got = Validate(&cfg);
  // On an unexpected failure, the error text is printed to show which rule fired.
  if (c.want.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return;
  }
  // ASSERT rather than EXPECT, because reading error() below only makes sense when validation
  // failed.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), c.want);
  if (c.inner.empty()) {
    EXPECT_EQ(got.error().cause(), nullptr);
  } else {
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->text(), c.inner);
    // Exactly one level of wrapping is expected, since the helpers' own errors carry no cause.
    EXPECT_EQ(got.error().cause()->cause(), nullptr);
  }
}

// The id limit is 64 bytes, so k64 passes and k65 fails. 63 is the longest label the domain cases
// expect to be accepted.
const std::string k64(64, 'a');
const std::string k65(65, 'a');
const std::string kLabel63(63, 'a');

// A domain of `bytes` bytes made of valid 63-byte labels and a shorter tail.
std::string longDomain(size_t bytes) {
  // Traced for 253: the loop appends 63 'a's and a dot three times, reaching 192 bytes. It stops
  // because 192 + 64 is not below 253, and a 61-byte tail of 'b' makes 253. For 254 the tail is 62
  // bytes.
  std::string d;
  while (d.size() + 64 < bytes) d += kLabel63 + ".";
  d += std::string(bytes - d.size(), 'b');
  return d;
}

// Builds a mutator for entry i. Both i and f are captured by value because the lambda outlives
// this call, stored inside kCases.
auto tunnel(size_t i, std::function<void(Tunnel&)> f) {
  return [i, f](AgentConfig& c) { f(c.Tunnels[i]); };
}

// Repeats the "tunnels[i]: " prefix that the validator builds, so any change to the prefix format
// breaks these cases.
std::string tunnelsErr(int i, const std::string& inner) {
  return "tunnels[" + std::to_string(i) + "]: " + inner;
}

// Grouped by section. In each group, the *_order and *_before_* cases set several faults and
// expect only the first rule's message, so any reordering of checks in Validate shows up here.
// Other cases pin trimming and case handling: blanks made of non-ASCII spaces count as missing,
// protocol and domain are trimmed and lower-cased, and local scheme and ids are compared exactly.
const Case kCases[] = {
    {"valid", [](AgentConfig&) {}, "", ""},

    // Document-level rules.
    {"schema_missing", [](AgentConfig& c) { c.SchemaVersion = 0; },
     "schemaVersion: want 1, got 0", ""},
    {"schema_2", [](AgentConfig& c) { c.SchemaVersion = 2; },
     "schemaVersion: want 1, got 2", ""},
    {"schema_negative", [](AgentConfig& c) { c.SchemaVersion = -7; },
     "schemaVersion: want 1, got -7", ""},
    {"version_0", [](AgentConfig& c) { c.Version = 0; },
     "version: must be >= 1", ""},
    {"version_negative", [](AgentConfig& c) { c.Version = -1; },
     "version: must be >= 1", ""},
    {"agent_id_empty", [](AgentConfig& c) { c.AgentID = ""; },
     "agentId: invalid length", ""},
    {"agent_id_64", [](AgentConfig& c) { c.AgentID = k64; }, "", ""},
    {"agent_id_65", [](AgentConfig& c) { c.AgentID = k65; },
     "agentId: invalid length", ""},
    {"agent_id_blanks", [](AgentConfig& c) { c.AgentID = "  "; }, "", ""},
    {"schema_before_version",
     [](AgentConfig& c) { c.SchemaVersion = 3; c.Version = 0; c.AgentID = ""; },
     "schemaVersion: want 1, got 3", ""},

    // Server section.
    {"base_url_blank", [](AgentConfig& c) { c.Server.BaseURL = " \t "; },
     "server: baseUrl required", "baseUrl required"},
    {"base_url_empty", [](AgentConfig& c) { c.Server.BaseURL = ""; },
     "server: baseUrl required", "baseUrl required"},
    {"base_url_unicode_blank",
     [](AgentConfig& c) { c.Server.BaseURL = "\u3000\u00a0"; },
     "server: baseUrl required", "baseUrl required"},
    {"base_url_no_scheme",
     [](AgentConfig& c) { c.Server.BaseURL = "cp.example.test"; },
     "server: baseUrl must be a valid URI", "baseUrl must be a valid URI"},
    {"base_url_host_port_no_scheme",
     [](AgentConfig& c) { c.Server.BaseURL = "cp.example.test:8080"; },
     "server: baseUrl must be a valid URI", "baseUrl must be a valid URI"},
    {"base_url_no_host",
     [](AgentConfig& c) { c.Server.BaseURL = "https:///api"; },
     "server: baseUrl must be a valid URI", "baseUrl must be a valid URI"},
    {"base_url_opaque",
     [](AgentConfig& c) { c.Server.BaseURL = "mailto:ops@example.test"; },
     "server: baseUrl must be a valid URI", "baseUrl must be a valid URI"},
    {"base_url_scheme_relative",
     [](AgentConfig& c) { c.Server.BaseURL = "//cp.example.test"; },
     "server: baseUrl must be a valid URI", "baseUrl must be a valid URI"},
    {"base_url_untrimmed",
     [](AgentConfig& c) { c.Server.BaseURL = " https://cp.example.test"; },
     "server: baseUrl must be a valid URI", "baseUrl must be a valid URI"},
    {"base_url_ftp",
     [](AgentConfig& c) { c.Server.BaseURL = "ftp://files.example.test"; },
     "", ""},
    {"base_url_port_path",
     [](AgentConfig& c) { c.Server.BaseURL = "http://127.0.0.1:8080/cp/"; },
     "", ""},
    {"poll_4", [](AgentConfig& c) { c.Server.PollIntervalSeconds = 4; },
     "server: pollIntervalSeconds must be 5..300",
     "pollIntervalSeconds must be 5..300"},
    {"poll_5", [](AgentConfig& c) { c.Server.PollIntervalSeconds = 5; }, "",
     ""},
    {"poll_300", [](AgentConfig& c) { c.Server.PollIntervalSeconds = 300; },
     "", ""},
    {"poll_301", [](AgentConfig& c) { c.Server.PollIntervalSeconds = 301; },
     "server: pollIntervalSeconds must be 5..300",
     "pollIntervalSeconds must be 5..300"},
    {"poll_missing", [](AgentConfig& c) { c.Server.PollIntervalSeconds = 0; },
     "server: pollIntervalSeconds must be 5..300",
     "pollIntervalSeconds must be 5..300"},
    {"server_before_tunnel",
     [](AgentConfig& c) { c.Server.PollIntervalSeconds = 0; c.Tunnel = {}; },
     "server: pollIntervalSeconds must be 5..300",
     "pollIntervalSeconds must be 5..300"},

    // Tunnel section.
    {"server_addr_blank", [](AgentConfig& c) { c.Tunnel.ServerAddr = "  "; },
     "tunnel: serverAddr required", "serverAddr required"},
    {"server_port_0", [](AgentConfig& c) { c.Tunnel.ServerPort = 0; },
     "tunnel: serverPort invalid", "serverPort invalid"},
    {"server_port_1", [](AgentConfig& c) { c.Tunnel.ServerPort = 1; }, "",
     ""},
    {"server_port_65535", [](AgentConfig& c) { c.Tunnel.ServerPort = 65535; },
     "", ""},
    {"server_port_65536", [](AgentConfig& c) { c.Tunnel.ServerPort = 65536; },
     "tunnel: serverPort invalid", "serverPort invalid"},
    {"server_port_huge",
     [](AgentConfig& c) { c.Tunnel.ServerPort = int64_t{1} << 40; },
     "tunnel: serverPort invalid", "serverPort invalid"},
    {"auth_token_blank", [](AgentConfig& c) { c.Tunnel.AuthToken = "\n"; },
     "tunnel: authToken required", "authToken required"},
    {"vhost_0", [](AgentConfig& c) { c.Tunnel.VhostHTTPPort = 0; }, "", ""},
    {"vhost_65535", [](AgentConfig& c) { c.Tunnel.VhostHTTPPort = 65535; },
     "", ""},
    {"vhost_negative", [](AgentConfig& c) { c.Tunnel.VhostHTTPPort = -1; },
     "tunnel: vhostHttpPort invalid", "vhostHttpPort invalid"},
    {"vhost_65536", [](AgentConfig& c) { c.Tunnel.VhostHTTPPort = 65536; },
     "tunnel: vhostHttpPort invalid", "vhostHttpPort invalid"},
    {"transport_wss_blanks_upper",
     [](AgentConfig& c) { c.Tunnel.TransportProtocol = " WSS "; }, "", ""},
    {"transport_websocket_mixed",
     [](AgentConfig& c) { c.Tunnel.TransportProtocol = "\tWebSocket\r\n"; },
     "", ""},
    {"transport_ws", [](AgentConfig& c) { c.Tunnel.TransportProtocol = "ws"; },
     "tunnel: transportProtocol must be websocket or wss",
     "transportProtocol must be websocket or wss"},
    {"transport_empty",
     [](AgentConfig& c) { c.Tunnel.TransportProtocol = ""; },
     "tunnel: transportProtocol must be websocket or wss",
     "transportProtocol must be websocket or wss"},
    {"tls_enable_untested", [](AgentConfig& c) { c.Tunnel.TLSEnable = true; },
     "", ""},
    {"tunnel_section_order",
     [](AgentConfig& c) {
       // Both fields are bad, and serverPort is checked before authToken.
       c.Tunnel.ServerPort = 0;
       c.Tunnel.AuthToken = "";
     },
     "tunnel: serverPort invalid", "serverPort invalid"},
    {"tunnel_section_before_entries",
     [](AgentConfig& c) {
       // Section rules run before any entry, so the empty id in entry 0 is never reported.
       c.Tunnel.AuthToken = "";
       c.Tunnels[0].ID = "";
     },
     "tunnel: authToken required", "authToken required"},

    // Entries.
    {"no_tunnels", [](AgentConfig& c) { c.Tunnels.clear(); }, "", ""},
    {"id_empty", tunnel(0, [](Tunnel& t) { t.ID = ""; }),
     tunnelsErr(0, "id invalid"), "id invalid"},
    {"id_64", tunnel(0, [](Tunnel& t) { t.ID = k64; }), "", ""},
    {"id_65", tunnel(1, [](Tunnel& t) { t.ID = k65; }),
     tunnelsErr(1, "id invalid"), "id invalid"},
    {"name_empty", tunnel(0, [](Tunnel& t) { t.Name = ""; }), "", ""},
    {"name_128", tunnel(0, [](Tunnel& t) { t.Name = std::string(128, 'n'); }),
     "", ""},
    {"name_129", tunnel(0, [](Tunnel& t) { t.Name = std::string(129, 'n'); }),
     tunnelsErr(0, "name too long"), "name too long"},
    {"name_43_chars_129_bytes",  // 43 three-byte characters
     tunnel(0,
            [](Tunnel& t) {
              t.Name.clear();
              for (int i = 0; i < 43; ++i) t.Name += "\u754c";
            }),
     tunnelsErr(0, "name too long"), "name too long"},
    {"name_42_chars_126_bytes",
     tunnel(0,
            [](Tunnel& t) {
              // Forty-two times three is 126 bytes, which is under the limit.
              t.Name.clear();
              for (int i = 0; i < 42; ++i) t.Name += "\u754c";
            }),
     "", ""},
    {"domain_caps_blanks",
     tunnel(0, [](Tunnel& t) { t.Domain = "  Shop.Example.TEST\t"; }), "", ""},
    {"domain_single_label", tunnel(0, [](Tunnel& t) { t.Domain = "intranet"; }),
     "", ""},
    {"domain_digits", tunnel(0, [](Tunnel& t) { t.Domain = "10.0.0.1"; }), "",
     ""},
    {"domain_trailing_dot",
     tunnel(0, [](Tunnel& t) { t.Domain = "shop.example.test."; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_underscore",
     tunnel(0, [](Tunnel& t) { t.Domain = "my_shop.example.test"; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_leading_hyphen",
     tunnel(0, [](Tunnel& t) { t.Domain = "shop.-example.test"; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_label_63",
     tunnel(0, [](Tunnel& t) { t.Domain = kLabel63 + ".test"; }), "", ""},
    {"domain_label_64",
     tunnel(0, [](Tunnel& t) { t.Domain = kLabel63 + "a.test"; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_253", tunnel(0, [](Tunnel& t) { t.Domain = longDomain(253); }),
     "", ""},
    {"domain_254", tunnel(0, [](Tunnel& t) { t.Domain = longDomain(254); }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_253_with_blanks",
     tunnel(0, [](Tunnel& t) { t.Domain = "  " + longDomain(253) + " "; }), "",
     ""},
    {"domain_blank", tunnel(0, [](Tunnel& t) { t.Domain = "   "; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_inner_space",
     tunnel(0, [](Tunnel& t) { t.Domain = "shop .example.test"; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_inner_newline",
     tunnel(0, [](Tunnel& t) { t.Domain = "shop\nexample"; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"domain_kelvin_sign_lowers_to_k",  // Unicode lower-casing, then the test
     tunnel(0, [](Tunnel& t) { t.Domain = "\u212Aey.test"; }), "", ""},
    {"domain_non_ascii",
     tunnel(0, [](Tunnel& t) { t.Domain = "b\u00fccher.test"; }),
     tunnelsErr(0, "domain invalid"), "domain invalid"},
    {"local_ip_blank", tunnel(2, [](Tunnel& t) { t.LocalIP = ""; }),
     tunnelsErr(2, "localIp required"), "localIp required"},
    {"local_port_0", tunnel(0, [](Tunnel& t) { t.LocalPort = 0; }),
     tunnelsErr(0, "localPort invalid"), "localPort invalid"},
    {"local_port_65536", tunnel(0, [](Tunnel& t) { t.LocalPort = 65536; }),
     tunnelsErr(0, "localPort invalid"), "localPort invalid"},
    {"local_port_65535", tunnel(0, [](Tunnel& t) { t.LocalPort = 65535; }), "",
     ""},
    {"scheme_http", tunnel(0, [](Tunnel& t) { t.LocalScheme = "http"; }), "",
     ""},
    {"scheme_https", tunnel(0, [](Tunnel& t) { t.LocalScheme = "https"; }), "",
     ""},
    {"scheme_upper", tunnel(0, [](Tunnel& t) { t.LocalScheme = "HTTPS"; }),
     tunnelsErr(0, "localScheme must be http or https"),
     "localScheme must be http or https"},
    {"scheme_padded", tunnel(0, [](Tunnel& t) { t.LocalScheme = " http"; }),
     tunnelsErr(0, "localScheme must be http or https"),
     "localScheme must be http or https"},
    {"disabled_still_checked",
     tunnel(1,
            [](Tunnel& t) {
              // Enabled has no effect on validation, so a disabled entry is checked like any
              // other.
              t.Enabled = false;
              t.Domain = "bad_domain";
            }),
     tunnelsErr(1, "domain invalid"), "domain invalid"},
    {"entry_rule_order",
     tunnel(0,
            [](Tunnel& t) {
              // Three faults in one entry. The name is checked first of these, so only it is
              // reported.
              t.Name = std::string(200, 'n');
              t.Domain = "";
              t.LocalPort = 0;
            }),
     tunnelsErr(0, "name too long"), "name too long"},
    {"first_bad_entry_wins",
     [](AgentConfig& c) {
       // Entry 1 is checked before entry 2, so its fault is the one reported.
       c.Tunnels[1].LocalPort = 0;
       c.Tunnels[2].ID = "";
     },
     tunnelsErr(1, "localPort invalid"), "localPort invalid"},

    // Duplicate ids.
    {"ids_differ_in_case",
     [](AgentConfig& c) {
       // Ids are compared byte for byte, so a difference in case makes distinct ids.
       c.Tunnels[0].ID = "web";
       c.Tunnels[1].ID = "Web";
     },
     "", ""},
    {"ids_differ_in_blanks",
     [](AgentConfig& c) {
       // Ids are not trimmed, so a trailing space makes a different id.
       c.Tunnels[0].ID = "web";
       c.Tunnels[1].ID = "web ";
     },
     "", ""},
    {"duplicate_id",
     [](AgentConfig& c) {
       // The second occurrence, at index 2, is reported. The message is not wrapped, so it has no
       // cause.
       c.Tunnels[0].ID = "web";
       c.Tunnels[2].ID = "web";
     },
     "tunnels[2]: duplicate id \"web\"", ""},
    {"duplicate_id_quoted",
     [](AgentConfig& c) {
       // Quote escapes the quote, the backslash and the newline, as the expected text shows.
       c.Tunnels[0].ID = "a\"b\\c\n";
       c.Tunnels[1].ID = "a\"b\\c\n";
     },
     "tunnels[1]: duplicate id \"a\\\"b\\\\c\\n\"", ""},
    {"duplicate_of_disabled",
     [](AgentConfig& c) {
       // A disabled entry's id still goes into the set, so reusing it counts as a duplicate.
       c.Tunnels[0].Enabled = false;
       c.Tunnels[1].ID = "t1";
     },
     "tunnels[1]: duplicate id \"t1\"", ""},
    {"own_rules_before_duplicate",
     [](AgentConfig& c) {
       // Entry 1 repeats t1 and also has a bad domain. Its own rules run before the duplicate
       // check, so the domain error is the one reported.
       c.Tunnels[1].ID = "t1";
       c.Tunnels[1].Domain = "-bad";
     },
     tunnelsErr(1, "domain invalid"), "domain invalid"},
};

// Each label becomes the test name, so labels must be unique, valid gtest names.
INSTANTIATE_TEST_SUITE_P(Rules, ValidateTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label);
                         });

// A ValidConfig comes only out of Validate, holding the document it passed.
TEST(ValidConfig, OnlyValidateMakesOne) {
  // The only constructor taking an AgentConfig is private, and copying is deleted, so none of
  // these is possible outside Validate.
  static_assert(!std::is_default_constructible_v<ValidConfig>);
  static_assert(!std::is_constructible_v<ValidConfig, AgentConfig>);
  static_assert(!std::is_copy_constructible_v<ValidConfig>);

  AgentConfig cfg = validConfig();
  cfg.Tunnels[1].Domain = " Shop.Example.TEST";
  // cfg is an lvalue, so the by-value parameter gets a copy, and cfg can be changed and validated
  // again below.
  Result<ValidConfig> got = Validate(cfg);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)->Tunnels.size(), 3u);
  // The domain is kept exactly as written, because validation does not normalize it.
  EXPECT_EQ((*got)->Tunnels[1].Domain, " Shop.Example.TEST");

  // The same cfg is reused. A failure yields an error rather than a ValidConfig, and its cause is
  // the bare entry message.
  cfg.Tunnels[2].LocalPort = 0;
  got = Validate(cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "tunnels[2]: localPort invalid");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "localPort invalid");
}

TEST(ValidateNil, ConfigIsNil) {
  const Status got = Validate(nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "config is nil");
}

TEST(ValidateHelpers, ReturnInnerMessageWithoutPrefix) {
  // "x" has no scheme, so the URL check fails even though the poll interval is in range.
  ServerSection s{.BaseURL = "x", .PollIntervalSeconds = 15};
  ASSERT_FALSE(internal::validateServer(s));
  EXPECT_EQ(internal::validateServer(s).error().text(),
            "baseUrl must be a valid URI");

  // Default-constructed, so the section's first rule, serverAddr, is the one that fails.
  TunnelSection ts;
  EXPECT_EQ(internal::validateTunnelSection(ts).error().text(),
            "serverAddr required");

  Tunnel t = SampleTunnel("x");
  // A local IP that is blank after trimming counts as missing.
  t.LocalIP = " ";
  EXPECT_EQ(internal::validateTunnel(t).error().text(), "localIp required");
}

TEST(ValidateReadOnly, DocumentUnchanged) {
  AgentConfig cfg = validConfig();
  // Both values need trimming to pass. The assertions afterwards check that Validate did not write
  // the trimmed forms back.
  cfg.Tunnels[0].Domain = "  Shop.Example.TEST ";
  cfg.Tunnel.TransportProtocol = " WSS ";
  ASSERT_TRUE(Validate(&cfg));
  EXPECT_EQ(cfg.Tunnels[0].Domain, "  Shop.Example.TEST ");
  EXPECT_EQ(cfg.Tunnel.TransportProtocol, " WSS ");
}

TEST(ValidateManyTunnels, DuplicateFarApart) {
  AgentConfig cfg = validConfig();
  cfg.Tunnels.clear();
  // Ids t0 through t4999 are all distinct, so the first Validate passes.
  for (int i = 0; i < 5000; ++i) {
    // A named number: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "t" + std::to_string(i), which inserts at the front of the temporary.
    const std::string n = std::to_string(i);
    cfg.Tunnels.push_back(SampleTunnel("t" + n));
  }
  ASSERT_TRUE(Validate(&cfg));
  // t17 is already entry 17, so the new entry at index 5000 is the duplicate.
  cfg.Tunnels.push_back(SampleTunnel("t17"));
  EXPECT_EQ(Validate(&cfg).error().text(),
            "tunnels[5000]: duplicate id \"t17\"");
}

}  // namespace
}  // namespace quorin::config
