// libFuzzer target for the configuration document: strict decoding,
// validation and the frpc.toml text made from it.
//
// Invariants:
//   - a decoded document encodes and decodes again to the same document;
//   - Validate on a pointer and Validate making a ValidConfig agree;
//   - the text parses (toml++) exactly when every string in it is TOML-safe
//     (below), and then holds exactly the keys and values of the document:
//     no value can add a key, a table or a line of its own.
//
// TOML-safe: the quoted form (base/text.h Quote) writes most characters as
// they are or with an escape TOML shares (\" \\ \b \t \n \f \r \uXXXX
// \UXXXXXXXX), but \a, \v, \xNN (other C0 controls, DEL, invalid bytes) are
// not TOML escapes, so a string holding one of those makes a file that TOML
// readers refuse as a whole.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "config/validate.h"
#include "frpc/generate.h"

namespace {

using quorin::config::AgentConfig;
using quorin::config::Tunnel;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

bool TomlSafe(std::string_view s) {
  if (!quorin::IsValidUtf8(s)) return false;
  for (unsigned char c : s) {
    bool toml_escape =
        c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    if ((c < 0x20 && !toml_escape) || c == 0x7F) return false;
  }
  return true;
}

std::string ProxyBase(const Tunnel& t) {
  return t.Name.empty() ? t.ID
                        : quorin::frpc::internal::sanitizeProxyName(t.Name);
}

bool AllSafe(const AgentConfig& cfg) {
  const auto& ts = cfg.Tunnel;
  bool safe =
      TomlSafe(ts.ServerAddr) && TomlSafe(ts.AuthToken) &&
      TomlSafe(quorin::ToLower(quorin::TrimSpace(ts.TransportProtocol)));
  for (const Tunnel& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    // A later name only appends the cleaned id and digits to the base.
    safe = safe && TomlSafe(ProxyBase(t)) && TomlSafe(t.LocalIP) &&
           TomlSafe(quorin::ToLower(t.Domain));
  }
  return safe;
}

// The string at `v`, or a marker that no generated value equals.
std::string Str(toml::node_view<const toml::node> v) {
  const std::string* s = v.as_string() ? &v.as_string()->get() : nullptr;
  return s ? *s : std::string("\x01<not a string>");
}

void CheckText(const AgentConfig& cfg, const toml::table& doc) {
  const auto& ts = cfg.Tunnel;
  size_t enabled = 0;
  for (const Tunnel& t : cfg.Tunnels) enabled += t.Enabled;

  Check(doc.size() == (enabled ? 5u : 4u), "keys at the top");
  Check(Str(doc["serverAddr"]) == ts.ServerAddr, "serverAddr");
  Check(doc["serverPort"].value<int64_t>() == ts.ServerPort, "serverPort");
  const toml::table* auth = doc["auth"].as_table();
  Check(auth && auth->size() == 2, "auth keys");
  Check(Str(doc["auth"]["method"]) == "token", "auth.method");
  Check(Str(doc["auth"]["token"]) == ts.AuthToken, "auth.token");
  const toml::table* transport = doc["transport"].as_table();
  Check(transport && transport->size() == 1, "transport keys");
  Check(Str(doc["transport"]["protocol"]) ==
            quorin::ToLower(quorin::TrimSpace(ts.TransportProtocol)),
        "transport.protocol");
  if (!enabled) return;

  const toml::array* proxies = doc["proxies"].as_array();
  Check(proxies && proxies->size() == enabled, "one table per tunnel");
  std::set<std::string> names;
  size_t i = 0;
  for (const Tunnel& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    const toml::table* p = (*proxies)[i++].as_table();
    Check(p != nullptr, "proxy table");
    const bool encrypted = t.LocalScheme == "https";
    Check(p->size() == (encrypted ? 6u : 5u), "proxy keys");
    toml::node_view<const toml::node> v(p);
    const std::string name = Str(v["name"]);
    Check(name.starts_with(ProxyBase(t)), "proxy name base");
    Check(names.insert(name).second, "proxy names unique");
    Check(Str(v["type"]) == "http", "proxy type");
    Check(Str(v["localIP"]) == t.LocalIP, "localIP");
    Check(v["localPort"].value<int64_t>() == t.LocalPort, "localPort");
    const toml::array* domains = v["customDomains"].as_array();
    Check(domains && domains->size() == 1, "customDomains");
    Check(Str(v["customDomains"][0]) == quorin::ToLower(t.Domain),
          "customDomains[0]");
    if (encrypted) {
      Check(v["transport"]["useEncryption"].value<bool>() == true,
            "useEncryption");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = quorin::config::DecodeStrict(input);
  if (!cfg) {
    Check(cfg.error().text().starts_with("json: "), "decode error text");
    return 0;
  }
  const std::string json = quorin::json::Encode(*cfg);
  auto again = quorin::config::DecodeStrict(json);
  Check(again && quorin::json::Encode(*again) == json, "JSON round trip");

  const quorin::Status checked = quorin::config::Validate(&*cfg);
  auto valid = quorin::config::Validate(*cfg);
  Check(valid.has_value() == checked.has_value() &&
            (valid || valid.error().text() == checked.error().text()),
        "the two forms of Validate agree");
  if (!valid) return 0;
  const std::string text = quorin::frpc::GenerateTOML(*valid);
  toml::table doc;
  bool parsed = true;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    parsed = false;
  }
  if (parsed != AllSafe(*cfg)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    Check(false, "the file parses exactly when its strings are TOML-safe");
  }
  if (parsed) CheckText(*cfg, doc);
  return 0;
}
