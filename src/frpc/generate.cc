#include "frpc/generate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/text_set.h"

namespace quorin::frpc {

namespace {

// The ASCII characters a proxy name keeps.
constexpr auto kKept = [] {
  std::array<bool, 128> keep{};
  for (int c = 0; c < 128; ++c) {
    keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  }
  return keep;
}();

// Appends the cleaned form of a non-empty `name`: one byte for each
// character, so never more bytes than `name` has.
void appendCleaned(std::string& out, std::string_view name) {
  const size_t start = out.size();
  out.resize_and_overwrite(start + name.size(), [&](char* buf, size_t) {
    char* p = buf + start;
    for (size_t i = 0; i < name.size();) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x80) {
        *p++ = kKept[c] ? static_cast<char>(c) : '_';
        ++i;
        continue;
      }
      // A whole multi-byte character, or one invalid byte.
      *p++ = '_';
      const size_t n = ValidRuneSize(name.substr(i));
      i += n == 0 ? 1 : n;
    }
    return static_cast<size_t>(p - buf);
  });
}

}  // namespace

namespace internal {

std::string sanitizeProxyName(std::string_view name) {
  if (name.empty()) return "proxy";
  std::string out;
  out.reserve(name.size());
  appendCleaned(out, name);
  return out;
}

}  // namespace internal

namespace {

// Sets `name` to a name no earlier table uses, and takes it: the cleaned
// display name or the id; when that is taken, "_<cleaned id>" on top, then
// "_2", "_3", ... on top of that. Validated ids are never empty, so the
// cleaned id is never the fallback "proxy".
void takeUniqueName(const config::Tunnel& t, TextSet& taken,
                    std::string& name) {
  name.clear();
  if (t.Name.empty()) {
    name = t.ID;
  } else {
    appendCleaned(name, t.Name);
  }
  if (taken.Insert(name)) return;
  name += '_';
  appendCleaned(name, t.ID);
  if (taken.Insert(name)) return;
  const size_t base = name.size();
  for (int64_t n = 2;; ++n) {
    name.resize(base);
    name += '_';
    name += std::to_string(n);
    if (taken.Insert(name)) return;
  }
}

// key = "value" (quoted form) and a line feed, written in place.
void appendText(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  out += " = ";
  AppendQuote(out, v);
  out += '\n';
}

void appendInt(std::string& out, std::string_view key, int64_t v) {
  char digits[24];
  out += key;
  out += " = ";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  out += '\n';
}

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The fixed pieces of a [[proxies]] table, in the order they are written.
// The room a table needs is counted from these very pieces, so a longer line
// here can never outgrow the buffer.
constexpr std::string_view kTableHead = "[[proxies]]\nname = ";
constexpr std::string_view kTypeAndIP = "\ntype = \"http\"\nlocalIP = ";
constexpr std::string_view kPortKey = "\nlocalPort = ";
constexpr std::string_view kDomainsKey = "\ncustomDomains = [";
constexpr std::string_view kEndEncrypted = "]\ntransport.useEncryption = true\n";
constexpr std::string_view kEnd = "]\n";
// The longest decimal form of a port (an int64).
constexpr size_t kPortDigits = 20;
constexpr size_t kFixedRoom = 1 /* the blank line */ + kTableHead.size() +
                              kTypeAndIP.size() + kPortKey.size() +
                              kPortDigits + kDomainsKey.size() +
                              std::max(kEndEncrypted.size(), kEnd.size());

// Appends one [[proxies]] table (after a blank line unless it is the first),
// written in place: room is made once for the longest it can be.
void appendTable(std::string& out, bool first, std::string_view name,
                 const config::Tunnel& t, std::string_view domain) {
  const size_t start = out.size();
  const size_t room = kFixedRoom + QuotedBound(name.size()) +
                      QuotedBound(t.LocalIP.size()) +
                      QuotedBound(domain.size());
  // (The operation ignores its second argument: GCC 12 passes the capacity
  // there.)
  out.resize_and_overwrite(start + room, [&](char* buf, size_t) {
    char* p = buf + start;
    if (!first) *p++ = '\n';
    p = put(p, kTableHead);
    p = WriteQuote(p, name);
    p = put(p, kTypeAndIP);
    p = WriteQuote(p, t.LocalIP);
    p = put(p, kPortKey);
    p = std::to_chars(p, p + kPortDigits, t.LocalPort).ptr;
    p = put(p, kDomainsKey);
    p = WriteQuote(p, domain);
    p = put(p, t.LocalScheme == "https" ? kEndEncrypted : kEnd);
    return static_cast<size_t>(p - buf);
  });
}

}  // namespace

std::string GenerateTOML(const config::ValidConfig& cfg) {
  const config::TunnelSection& ts = cfg->Tunnel;
  std::string out;
  out.reserve(256 + cfg->Tunnels.size() * 192);
  appendText(out, "serverAddr", ts.ServerAddr);
  appendInt(out, "serverPort", ts.ServerPort);
  out += '\n';
  out += "auth.method = \"token\"\n";
  appendText(out, "auth.token", ts.AuthToken);
  appendText(out, "transport.protocol",
             ToLower(TrimSpace(ts.TransportProtocol)));
  out += '\n';

  TextSet taken(cfg->Tunnels.size());
  std::string name;    // reused for each table
  std::string domain;  // likewise
  bool first = true;
  for (const config::Tunnel& t : cfg->Tunnels) {
    if (!t.Enabled) continue;
    takeUniqueName(t, taken, name);
    domain.clear();
    AppendLower(domain, t.Domain);
    appendTable(out, first, name, t, domain);
    first = false;
  }
  return out;
}

std::vector<std::string> ProxyNames(const config::AgentConfig& cfg) {
  std::vector<std::string> names;
  TextSet taken(cfg.Tunnels.size());
  std::string name;
  for (const config::Tunnel& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    takeUniqueName(t, taken, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace quorin::frpc
