/*
 * Tests GenerateTOML and ProxyNames through config::Validate. They compare the exact text for a
 * worked example, check how disabled tunnels and ignored settings affect the output, how single
 * values are quoted, trimmed or lowered, and how colliding proxy names are made unique.
 * sanitizeProxyName is checked on ASCII, multi-byte and invalid UTF-8 input. A seeded random
 * generator builds 300 configurations whose every string toml++ must read back unchanged, and a
 * last test checks that characters TOML cannot express give a file toml++ rejects. Most cases
 * start from workedExample and change one thing.
 */
#include "frpc/generate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/text.h"
#include "config/validate.h"
#include "support/sample_config.h"

namespace quorin::frpc {
namespace {

using config::AgentConfig;
using config::Tunnel;
using internal::sanitizeProxyName;

// Every field is given explicitly, so each case shows all of a tunnel's inputs in one call.
Tunnel makeTunnel(std::string id, std::string name, std::string domain,
                  std::string ip, int64_t port, std::string scheme,
                  bool enabled) {
  Tunnel t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Domain = std::move(domain);
  t.LocalIP = std::move(ip);
  t.LocalPort = port;
  t.LocalScheme = std::move(scheme);
  t.Enabled = enabled;
  return t;
}

// The shared sample with a token that needs quoting and a protocol in upper
// case, which the generated text must carry as lower case.
AgentConfig baseConfig() {
  AgentConfig c = test::SampleConfig(3);
  c.Tunnel.AuthToken = "s3cr\"et";
  c.Tunnel.TransportProtocol = "WSS";
  return c;
}

// t1 has a spaced display name and a mixed-case domain, t2 has no name and the https scheme, and
// t3 is disabled. The expected tables are therefore "Web_Shop", then "t2" taken from the id with
// encryption, and nothing for t3.
AgentConfig workedExample() {
  AgentConfig c = baseConfig();
  c.Tunnels = {
      makeTunnel("t1", "Web Shop", "Shop.Example.test", "127.0.0.1", 8080, "",
                 true),
      makeTunnel("t2", "", "admin.example.test", "192.168.1.20", 8443, "https",
                 true),
      makeTunnel("t3", "Old", "old.example.test", "127.0.0.1", 9000, "", false),
  };
  return c;
}

// The server address and port come from the shared sample. The token's quote is written as \" and
// "WSS" is lowered to "wss", with a blank line after each of the two blocks.
constexpr std::string_view kHeader =
    "serverAddr = \"203.0.113.10\"\n"
    "serverPort = 7000\n"
    "\n"
    "auth.method = \"token\"\n"
    "auth.token = \"s3cr\\\"et\"\n"
    "transport.protocol = \"wss\"\n"
    "\n";

// The text for `c`, which must pass validation.
std::string generate(const AgentConfig& c) {
  Result<config::ValidConfig> valid = config::Validate(c);
  // A failed validation is recorded here, and the empty text returned then fails the caller's own
  // comparison too.
  EXPECT_TRUE(valid) << valid.error().text();
  return valid ? GenerateTOML(*valid) : "";
}

TEST(GenerateTOML, WorkedExample) {
  EXPECT_EQ(generate(workedExample()),
            std::string(kHeader) +
                "[[proxies]]\n"
                "name = \"Web_Shop\"\n"
                "type = \"http\"\n"
                "localIP = \"127.0.0.1\"\n"
                "localPort = 8080\n"
                "customDomains = [\"shop.example.test\"]\n"
                "\n"
                "[[proxies]]\n"
                "name = \"t2\"\n"
                "type = \"http\"\n"
                "localIP = \"192.168.1.20\"\n"
                "localPort = 8443\n"
                "customDomains = [\"admin.example.test\"]\n"
                "transport.useEncryption = true\n");
}

TEST(GenerateTOML, NoEnabledTunnelsGivesHeaderOnly) {
  AgentConfig c = workedExample();
  for (Tunnel& t : c.Tunnels) t.Enabled = false;
  // With no table written the text is the header alone, ending in its blank line.
  EXPECT_EQ(generate(c), kHeader);
  c.Tunnels.clear();
  EXPECT_EQ(generate(c), kHeader);
}

TEST(GenerateTOML, DisabledTunnelLeavesNoBlankLine) {
  AgentConfig c = workedExample();
  c.Tunnels[1].Enabled = false;
  c.Tunnels[2].Enabled = true;
  // The `first` flag turns false only after a table is written, so the skipped t2 leaves exactly
  // one blank line between the two tables.
  EXPECT_EQ(generate(c), std::string(kHeader) +
                             "[[proxies]]\n"
                             "name = \"Web_Shop\"\n"
                             "type = \"http\"\n"
                             "localIP = \"127.0.0.1\"\n"
                             "localPort = 8080\n"
                             "customDomains = [\"shop.example.test\"]\n"
                             "\n"
                             "[[proxies]]\n"
                             "name = \"Old\"\n"
                             "type = \"http\"\n"
                             "localIP = \"127.0.0.1\"\n"
                             "localPort = 9000\n"
                             "customDomains = [\"old.example.test\"]\n");
}

TEST(GenerateTOML, ValuesAsWritten) {
  struct Case {
    const char* label;
    std::function<void(AgentConfig&)> mutate;
    std::string want_in;   // must appear in the text
    std::string want_out;  // must not appear (when not empty)
  };
  const Case cases[] = {
      {"websocket_trimmed_lowered",
       [](AgentConfig& c) { c.Tunnel.TransportProtocol = " WebSocket "; },
       "transport.protocol = \"websocket\"\n", ""},
      {"server_addr_backslash",
       [](AgentConfig& c) { c.Tunnel.ServerAddr = "host\\x"; },
       "serverAddr = \"host\\\\x\"\n", ""},
      {"server_addr_untrimmed",
       [](AgentConfig& c) { c.Tunnel.ServerAddr = " host "; },
       "serverAddr = \" host \"\n", ""},
      {"auth_token_newline",
       [](AgentConfig& c) { c.Tunnel.AuthToken = "a\nb = 1"; },
       "auth.token = \"a\\nb = 1\"\n", ""},
      {"domain_space_kept_lowered",
       [](AgentConfig& c) { c.Tunnels[0].Domain = " Shop.Example.TEST"; },
       "customDomains = [\" shop.example.test\"]\n", ""},
      {"name_cafe",
       [](AgentConfig& c) { c.Tunnels[0].Name = "Caf\u00e9"; },
       "name = \"Caf_\"\n", ""},
      {"name_two_spaces", [](AgentConfig& c) { c.Tunnels[0].Name = "  "; },
       "name = \"__\"\n", ""},
      {"id_with_quote_unchanged",
       [](AgentConfig& c) {
         // With an empty name the raw id becomes the proxy name; unlike a display name it is not
         // cleaned, only quoted, so the quote is escaped and the blank is kept.
         c.Tunnels[0].Name = "";
         c.Tunnels[0].ID = "a\"b c";
       },
       "name = \"a\\\"b c\"\n", ""},
      {"local_ip_as_written",
       [](AgentConfig& c) { c.Tunnels[0].LocalIP = " ::1 "; },
       "localIP = \" ::1 \"\n", ""},
      {"scheme_http_no_encryption",
       [](AgentConfig& c) {
         // "http" is not "https", so t1 gets no encryption line, and t2, which is https, is
         // disabled so its line cannot appear either.
         c.Tunnels[0].LocalScheme = "http";
         c.Tunnels[1].Enabled = false;
       },
       "localPort = 8080\n", "useEncryption"},
      {"tls_and_vhost_ignored",
       [](AgentConfig& c) {
         c.Tunnel.TLSEnable = true;
         c.Tunnel.VhostHTTPPort = 8080;
         c.Tunnels[1].Enabled = false;
       },
       "", "tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentConfig cfg = workedExample();
    c.mutate(cfg);
    const std::string text = generate(cfg);
    // An empty want_in is found at position 0, so the "tls" case checks only want_out.
    EXPECT_NE(text.find(c.want_in), std::string::npos) << text;
    if (!c.want_out.empty()) {
      EXPECT_EQ(text.find(c.want_out), std::string::npos) << text;
    }
  }
}

TEST(GenerateTOML, TlsAndVhostChangeNothing) {
  AgentConfig a = workedExample();
  AgentConfig b = workedExample();
  b.Tunnel.TLSEnable = true;
  b.Tunnel.VhostHTTPPort = 8080;
  b.Server.BaseURL = "ftp://elsewhere.test";
  b.Server.PollIntervalSeconds = 300;
  b.Version = 99;
  b.AgentID = "other";
  // None of these fields is read by GenerateTOML, so the two texts are equal byte for byte.
  EXPECT_EQ(generate(a), generate(b));
}

// GenerateTOML takes only what Validate made; an invalid document stops
// there with the error that generation would have reported.
TEST(GenerateTOML, InvalidConfigNeverReachesGenerator) {
  AgentConfig c = workedExample();
  c.Tunnel.TransportProtocol = "ws";
  Result<config::ValidConfig> got = config::Validate(c);
  ASSERT_FALSE(got);
  // The error carries the "tunnel: " prefix, while its cause holds the bare message.
  EXPECT_EQ(got.error().text(),
            "tunnel: transportProtocol must be websocket or wss");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(),
            "transportProtocol must be websocket or wss");

  c = workedExample();
  c.Tunnels[2].Domain = "bad_domain";  // disabled, still validated
  got = config::Validate(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "tunnels[2]: domain invalid");
}

// The proxy names of `cfg`'s tables, in order.
std::vector<std::string> proxyNames(const AgentConfig& cfg) {
  // toml::parse throws on malformed text; a table whose name is not a string yields "?".
  const std::string text = generate(cfg);
  toml::table t = toml::parse(text);
  std::vector<std::string> names;
  if (toml::array* proxies = t["proxies"].as_array()) {
    for (toml::node& p : *proxies) {
      names.push_back(p.as_table()->at("name").value_or(std::string("?")));
    }
  }
  return names;
}

TEST(GenerateTOML, CollidingProxyNamesMadeUnique) {
  // All tunnels share domain, address and port, so only id, name and enabled vary between cases.
  auto tunnelNamed = [](std::string id, std::string name, bool enabled = true) {
    return makeTunnel(std::move(id), std::move(name), "a.test", "127.0.0.1",
                      80, "", enabled);
  };
  struct Case {
    const char* label;
    std::vector<Tunnel> tunnels;
    std::vector<std::string> want;
  };
  // In "counter_after_suffix", tunnel "b?" finds "x" taken, and "x_" plus its cleaned id "b_"
  // gives "x_b_", which is taken too, so the counter gives "x_b__2". "b!" and "b#" clean to the
  // same "x_b_" and get "_3" and "_4". The counter restarts at 2 for each tunnel and steps over
  // names already used.
  const Case cases[] = {
      {"distinct_names_unchanged",
       {tunnelNamed("t1", "Web Shop"), tunnelNamed("t2", "Web-Shop")},
       {"Web_Shop", "Web-Shop"}},
      {"same_cleaned_name",
       {tunnelNamed("t1", "  "), tunnelNamed("t2", "??")},
       {"__", "___t2"}},
      {"id_is_cleaned_in_suffix",
       {tunnelNamed("a b", "x"), tunnelNamed("c\"d", "x")},
       {"x", "x_c_d"}},
      {"name_against_bare_id",
       {tunnelNamed("t1", "t2"), tunnelNamed("t2", "")},
       {"t2", "t2_t2"}},
      {"counter_after_suffix",
       {tunnelNamed("a", "x"), tunnelNamed("z", "x_b_"),
        tunnelNamed("b?", "x"), tunnelNamed("b!", "x"),
        tunnelNamed("b#", "x")},
       {"x", "x_b_", "x_b__2", "x_b__3", "x_b__4"}},
      {"suffixed_name_then_taken_by_later_original",
       {tunnelNamed("a", "x"), tunnelNamed("b", "x"), tunnelNamed("c", "x_b")},
       {"x", "x_b", "x_b_c"}},
      {"disabled_tunnels_take_no_name",
       {tunnelNamed("t1", "x", false), tunnelNamed("t2", "x")},
       {"x"}},
      {"case_differs_no_collision",
       {tunnelNamed("t1", "Web"), tunnelNamed("t2", "web")},
       {"Web", "web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentConfig cfg = baseConfig();
    cfg.Tunnels = c.tunnels;
    EXPECT_EQ(proxyNames(cfg), c.want);
    // What the log of frpc calls the tunnels, without reading the file.
    EXPECT_EQ(ProxyNames(cfg), c.want);
  }
}

// A valid sequence gives one '_' whatever its length (the four-byte emoji gives one), while each
// byte of an invalid sequence gives its own, as the overlong and surrogate cases show.
TEST(SanitizeProxyName, OneUnderscorePerCharacter) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "proxy"},
      {"Web Shop", "Web_Shop"},
      {"Caf\u00e9", "Caf_"},
      {"  ", "__"},
      {"a-b_c.d09AZ", "a-b_c.d09AZ"},
      {"\u65e5\u672c", "__"},
      {"\U0001F600x", "_x"},
      {"\xff\xfe", "__"},
      {"a\xe2\x82", "a__"},          // truncated sequence: two invalid bytes
      {"\xc0\xaf", "__"},            // overlong '/'
      {"\xed\xa0\x80", "___"},       // surrogate
      {"tab\there\n", "tab_here_"},
      {"a\"b\\c/d:e", "a_b_c_d_e"},
  };
  for (const auto& c : cases) {
    // Quote shows the input in printable form, so a failure with invalid bytes stays readable.
    EXPECT_EQ(sanitizeProxyName(c.in), c.want) << Quote(c.in);
  }
}

// Random strings drawn from a pool of characters that covers every row of
// the quoted form: plain ASCII, quote and backslash, the control characters
// TOML can express, printable non-ASCII, and non-printable ones written as
// \u or \U escapes.
class StringGen {
 public:
  // A fixed seed makes every run draw the same strings.
  explicit StringGen(uint32_t seed) : rng_(seed) {}

  std::string Text(size_t max_chars) {
    static const std::vector<std::string> kPool = {
        "a", "Z", "0", " ", "=", "[", "]", "#", "'", ".", "\"", "\\", "\t",
        "\n", "\r", "\b", "\f", "\u00e9", "\u00a0", "\u00ad", "\u0301",
        "\u0378", "\u200b", "\u2028", "\u3000", "\u65e5", "\ue000", "\ufeff",
        "\ufffd", "\uffff", "\U00010000", "\U0001F600", "\U000E0001",
        "\U0010FFFF", "\u212a"};
    std::string s;
    // n is drawn from 0 to max_chars inclusive, and each pool entry counts as one character, so
    // the byte length can exceed max_chars.
    const size_t n = pick(0, max_chars);
    for (size_t i = 0; i < n; ++i) s += kPool[pick(0, kPool.size() - 1)];
    return s;
  }

  // Non-blank after trimming.
  std::string Field(size_t max_chars) {
    std::string s = Text(max_chars);
    // Appending "x" makes sure a field is not empty once blanks are trimmed.
    if (TrimSpace(s).empty()) s += "x";
    return s;
  }

  // The domain has 1 to 3 labels of 1 to 8 mixed-case ASCII characters between blank padding, some
  // of it non-ASCII. The test expects that padding to be kept and only the case lowered.
  std::string Domain() {
    static const std::vector<std::string> kBlank = {"", " ", "\t", "\n",
                                                    "\u00a0", "\u3000"};
    std::string d = kBlank[pick(0, kBlank.size() - 1)];
    const size_t labels = pick(1, 3);
    for (size_t l = 0; l < labels; ++l) {
      if (l > 0) d += '.';
      const size_t len = pick(1, 8);
      for (size_t i = 0; i < len; ++i) {
        d += "abcXYZ019"[pick(0, 8)];
      }
    }
    return d + kBlank[pick(0, kBlank.size() - 1)];
  }

  // Both bounds are inclusive.
  size_t pick(size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
  }

 private:
  std::mt19937 rng_;
};

// An absent or non-string node gives "<missing>", so the failure message shows it plainly.
std::string str(toml::node_view<toml::node> n) {
  std::optional<std::string> v = n.value<std::string>();
  return v ? *v : std::string("<missing>");
}

TEST(GenerateTOML, TomlParserReadsBackEveryString) {
  StringGen gen(424242);
  for (int round = 0; round < 300; ++round) {
    AgentConfig cfg = baseConfig();
    cfg.Tunnel.ServerAddr = gen.Field(12);
    cfg.Tunnel.AuthToken = gen.Field(12);
    const size_t n = gen.pick(0, 4);
    for (size_t i = 0; i < n; ++i) {
      // The "#" and index appended to each id make the ids of one configuration distinct.
      Tunnel t = makeTunnel(gen.Text(8) + "#" + std::to_string(i),
                            gen.pick(0, 1) ? gen.Text(8) : "", gen.Domain(),
                            gen.Field(8), 1 + gen.pick(0, 65534),
                            gen.pick(0, 1) ? "https" : "", true);
      // An over-long id is replaced by a short one that is still distinct.
      if (t.ID.size() > 64) t.ID = "id" + std::to_string(i);
      cfg.Tunnels.push_back(std::move(t));
    }
    ASSERT_TRUE(config::Validate(&cfg)) << config::Validate(&cfg).error().text();
    const std::string text = generate(cfg);
    SCOPED_TRACE(text);

    toml::table doc;
    try {
      doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
      // The parse error's description is reported, and SCOPED_TRACE adds the whole text.
      FAIL() << "toml++ rejected the file: " << e.description();
    }
    EXPECT_EQ(str(doc["serverAddr"]), cfg.Tunnel.ServerAddr);
    EXPECT_EQ(doc["serverPort"].value<int64_t>(), cfg.Tunnel.ServerPort);
    EXPECT_EQ(str(doc["auth"]["method"]), "token");
    EXPECT_EQ(str(doc["auth"]["token"]), cfg.Tunnel.AuthToken);
    // The loop never touches the protocol, so baseConfig's "WSS" is always read back lowered.
    EXPECT_EQ(str(doc["transport"]["protocol"]), "wss");
    toml::array* proxies = doc["proxies"].as_array();
    // With no enabled tunnels there is no "proxies" key at all, so a null array counts as zero
    // tables.
    ASSERT_EQ(proxies == nullptr ? 0 : proxies->size(), n);
    for (size_t i = 0; i < n; ++i) {
      const Tunnel& t = cfg.Tunnels[i];
      toml::node_view<toml::node> p = doc["proxies"][i];
      // The expected name is the raw id when the display name is empty, and the cleaned name
      // otherwise.
      const std::string want_name =
          t.Name.empty() ? t.ID : sanitizeProxyName(t.Name);
      // Generated ids end in "#<index>", so names can collide only when a
      // cleaned name equals an earlier one; the collision rule is tested
      // above.
      if (str(p["name"]) != want_name) {
        // A name changed by a collision must still begin with the expected name and "_".
        EXPECT_TRUE(str(p["name"]).starts_with(want_name + "_"));
      }
      EXPECT_EQ(str(p["type"]), "http");
      EXPECT_EQ(str(p["localIP"]), t.LocalIP);
      EXPECT_EQ(p["localPort"].value<int64_t>(), t.LocalPort);
      // The raw domain is lowered but not trimmed, so its blank padding must survive quoting and
      // be read back.
      EXPECT_EQ(str(p["customDomains"][0]), ToLower(t.Domain));
      // Only the presence of useEncryption is checked, and it must match the https scheme exactly.
      EXPECT_EQ(p["transport"]["useEncryption"].value<bool>().has_value(),
                t.LocalScheme == "https");
    }
  }
}

// Characters that the quoted form can only write as escapes TOML 1.0 does
// not have (\a, \v, \xNN): frpc rejects such a file at verification instead
// of reading a different value.
TEST(GenerateTOML, InexpressibleCharactersGiveRejectedFile) {
  const std::string bad[] = {
      "\x01", "\a", "\v", "\x1b", "\x1f", "\x7f", "\xff", "\xc0\xaf",
      "\xed\xa0\x80", "\xe2\x82", "\x80",
  };
  for (const std::string& b : bad) {
    for (int field = 0; field < 3; ++field) {
      AgentConfig cfg = workedExample();
      // Each bad piece sits between ordinary characters in each of the three fields in turn.
      const std::string value = "x" + b + "y";
      if (field == 0) cfg.Tunnel.ServerAddr = value;
      if (field == 1) cfg.Tunnel.AuthToken = value;
      if (field == 2) cfg.Tunnels[0].LocalIP = value;
      const std::string text = generate(cfg);
      // The file is valid UTF-8 even when the value is not, so toml++'s rejection must come from
      // the escape itself, not from bad encoding.
      EXPECT_TRUE(IsValidUtf8(text)) << Quote(b);
      EXPECT_THROW(toml::parse(text), toml::parse_error)
          << Quote(b) << " in field " << field << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace quorin::frpc
