// libFuzzer target for the proxy bypass rules (net::BypassProxy), checked
// against a plain reference written from the rules alone:
//   - host and entries compare in ASCII lower case, without one trailing dot;
//   - "localhost" and every spelling of 127.0.0.0/8 and ::1 never go through
//     a proxy; a spelling of an IPv4 address is what the system resolver
//     reads as one (getaddrinfo with AI_NUMERICHOST: "127.1", "0x7f.0.0.1",
//     "2130706433"), of an IPv6 address what inet_pton reads;
//   - NO_PROXY is a comma-separated list, blanks around an entry ignored;
//     "*" bypasses every host;
//   - a name entry ("example.com", ".example.com", "*.example.com") covers
//     the name and the names below it, at a dot boundary only;
//   - an IP entry matches the same address however spelled, a CIDR entry
//     every address in it; IP and CIDR entries match IP hosts only, name
//     entries names only ("0.0.1" does not cover 10.0.0.1);
//   - an entry may end in ":port", which must then match; a bare IPv6
//     literal has no port.
// Where the rules say nothing (a malformed port or CIDR, two trailing dots,
// an IPv4-mapped IPv6 address against an IPv4 one, a CIDR entry written as
// an IPv4-mapped address, a zone id, the unspecified address, a name that
// looks like a broken address) the reference has no answer and any result
// is accepted.
//
// Input: byte 0 picks the mode and the port; in the token mode every later
// byte picks a token, the host's tokens first, up to the token "|", then
// NO_PROXY's. In the raw mode the host is the bytes up to the first NUL and
// NO_PROXY the rest, and only crashes count.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/proxy.h"

namespace {

using Maybe = std::optional<bool>;  // nullopt: the rules do not say

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes one trailing dot; false when two were there (no rule for that).
bool StripDot(std::string& s) {
  if (s.ends_with("..")) return false;
  if (s.ends_with('.')) s.pop_back();
  return true;
}

using V4 = uint32_t;
using V6 = std::array<uint8_t, 16>;
using Addr = std::variant<V4, V6>;

std::optional<V4> ParseV4(const std::string& s) {
  if (s.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(s.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  V4 v = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return v;
}

std::optional<V6> ParseV6(const std::string& s) {
  V6 v;
  if (inet_pton(AF_INET6, s.c_str(), v.data()) != 1) return std::nullopt;
  return v;
}

std::optional<Addr> ParseAddr(const std::string& s) {
  if (auto v4 = ParseV4(s)) return Addr(*v4);
  if (auto v6 = ParseV6(s)) return Addr(*v6);
  return std::nullopt;
}

bool IsV4Mapped(const V6& v) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Addr& a) {
  if (const V4* v4 = std::get_if<V4>(&a)) return *v4 >> 24 == 127;
  const V6& v6 = std::get<V6>(a);
  static constexpr V6 kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return v6 == kOne || (IsV4Mapped(v6) && v6[12] == 127);
}

// A name the rules cannot place: its last label starts like a number, but
// the whole is no address ("1.2.3.4.5", "0x", "08").
bool LooksNumeric(const std::string& name) {
  std::string_view last = name;
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    last.remove_prefix(dot + 1);
  }
  return !last.empty() && last[0] >= '0' && last[0] <= '9';
}

// Whether `a` lies in the network `net`/`bits` of the same family.
bool InNetwork(const Addr& a, const Addr& net, int bits) {
  if (a.index() != net.index()) return false;
  if (const V4* v4 = std::get_if<V4>(&a)) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*v4 & mask) == (std::get<V4>(net) & mask);
  }
  const V6& x = std::get<V6>(a);
  const V6& y = std::get<V6>(net);
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

// Decimal digits without a sign or a leading zero, at most `max`.
std::optional<int> SmallNumber(std::string_view s, int max) {
  if (s.empty() || s.size() > 6 || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The host as the rules see it: an address, or a name.
struct Host {
  std::string text;
  std::optional<Addr> addr;
};

Maybe EntryMatches(std::string entry, const Host& h, int port) {
  // ":port" at the end; a bare IPv6 literal has none.
  std::string where = entry;
  std::optional<std::string> port_text;
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string after = entry.substr(close + 1);
    where = entry.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    if (!ParseV6(where)) return std::nullopt;
  } else if (size_t colon = entry.find(':'); colon != std::string::npos) {
    if (entry.find(':', colon + 1) == std::string::npos) {
      where = entry.substr(0, colon);
      port_text = entry.substr(colon + 1);
    } else if (entry.find('/') == std::string::npos && !ParseV6(entry)) {
      return std::nullopt;
    }
  }
  if (port_text) {
    // No port at all, or digits with a leading zero: the rules do not say.
    // Anything else that is no port from 1 to 65535 matches no request.
    if (port_text->empty() || (*port_text)[0] == '0') return std::nullopt;
    auto p = SmallNumber(*port_text, 65535);
    if (!p || *p != port) return false;
  }

  if (size_t slash = where.find('/'); slash != std::string::npos) {
    // CIDR: an address in its plain form and a prefix length.
    std::string net_text = where.substr(0, slash);
    std::optional<Addr> net;
    int max_bits = 0;
    if (inet_pton(AF_INET, net_text.c_str(), std::array<uint8_t, 4>{}.data()) ==
        1) {
      net = ParseV4(net_text);
      max_bits = 32;
    } else if (auto v6 = ParseV6(net_text)) {
      net = Addr(*v6);
      max_bits = 128;
    }
    auto bits =
        SmallNumber(std::string_view(where).substr(slash + 1), max_bits);
    if (!net || !bits) return std::nullopt;
    if (!h.addr) return false;
    // "::ffff:10.0.0.0/104": an IPv6 network or an IPv4 one in disguise?
    if (const V6* v6 = std::get_if<V6>(&*net); v6 && IsV4Mapped(*v6)) {
      return std::nullopt;
    }
    if (h.addr->index() == net->index()) {
      return InNetwork(*h.addr, *net, *bits);
    }
    // An IPv4 address against an IPv6 network: only its IPv4-mapped form
    // could be in it, and the rules do not say whether it counts.
    const V4* v4 = std::get_if<V4>(&*h.addr);
    const V6* v6 = std::get_if<V6>(&*h.addr);
    if (v6) return IsV4Mapped(*v6) ? Maybe() : Maybe(false);
    V6 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (int i = 0; i < 4; ++i) {
      mapped[12 + i] = static_cast<uint8_t>(*v4 >> (24 - 8 * i));
    }
    return InNetwork(Addr(mapped), *net, *bits) ? Maybe() : Maybe(false);
  }

  if (!StripDot(where)) return std::nullopt;
  if (where.empty()) return std::nullopt;
  if (auto a = ParseAddr(where)) {
    if (!h.addr) return false;
    if (a->index() != h.addr->index()) {
      const V6* v6 = std::get_if<V6>(a->index() == 1 ? &*a : &*h.addr);
      return IsV4Mapped(*v6) ? Maybe() : Maybe(false);
    }
    return *a == *h.addr;
  }
  // A name entry.
  if (h.addr) return false;
  if (where.starts_with("*.")) where.erase(0, 1);
  if (where.starts_with('.')) where.erase(0, 1);
  if (where.empty() || where.starts_with('.') ||
      where.find('*') != std::string::npos || LooksNumeric(where)) {
    return std::nullopt;
  }
  return h.text == where ||
         (h.text.size() > where.size() && h.text.ends_with(where) &&
          h.text[h.text.size() - where.size() - 1] == '.');
}

Maybe Reference(std::string_view no_proxy, std::string_view raw_host,
                int port) {
  Host h{Lower(raw_host), std::nullopt};
  if (h.text.size() >= 2 && h.text.front() == '[' && h.text.back() == ']') {
    h.text = h.text.substr(1, h.text.size() - 2);
    if (!ParseV6(h.text)) return std::nullopt;
  }
  if (h.text.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (!StripDot(h.text) || h.text.empty()) return std::nullopt;
  if (h.text.find('%') != std::string::npos) return std::nullopt;  // zones
  if (h.text == "localhost") return true;
  if (h.text.ends_with(".localhost")) return std::nullopt;
  h.addr = ParseAddr(h.text);
  if (h.addr && IsLoopback(*h.addr)) return true;
  // The unspecified address reaches this machine too; the rules leave it.
  if (h.addr && (*h.addr == Addr(V4{0}) || *h.addr == Addr(V6{}))) {
    return std::nullopt;
  }
  if (!h.addr &&
      (LooksNumeric(h.text) || h.text.find(':') != std::string::npos)) {
    return std::nullopt;
  }

  bool unknown = false;
  std::string list = Lower(no_proxy);
  std::string_view rest = list;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
      entry.remove_suffix(1);
    }
    if (entry == "*") return true;
    if (!entry.empty()) {
      Maybe m = EntryMatches(std::string(entry), h, port);
      if (m == true) return true;
      unknown |= !m.has_value();
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return unknown ? Maybe() : Maybe(false);
}

// Tokens of hosts and lists: names, numbers in every base, IPv6 pieces,
// separators, ports and prefix lengths.
constexpr std::string_view kTokens[] = {
    "|",     "localhost", "LocalHost",  "example",    "com",
    "test",  "a",         "b",          "x",          ".",
    ".",     ".",         ".",          "..",         "127",
    "0",     "1",         "2",          "10",         "255",
    "256",   "0x7f",      "0x",         "0177",       "08",
    "00",    "::",        ":",          "ffff",       "fe80",
    "%25lo", "[",         "]",          ",",          ", ",
    " ",     "*",         "*.",         "/",          "8",
    "16",    "24",        "32",         "33",         "64",
    "128",   "129",       ":80",        ":443",       "8080",
    ":0",    ":65536",    "2130706433", "4294967295", "4294967296",
    "192",   "168",       "-",          "fd00",       "0:0:0:0:0:0:0:1",
    "::1",   "::ffff:",   "1.2.3.4",    "\t",         "Example",
    "COM",
};
constexpr int kPorts[] = {80, 443, 8080, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int port = kPorts[data[0] & 3];
  if (data[0] & 0x80) {
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string_view host = rest.substr(0, nul);
    std::string_view list = nul == std::string_view::npos
                                ? std::string_view()
                                : rest.substr(nul + 1);
    (void)quorin::net::BypassProxy(list, host, port);
    return 0;
  }
  std::string host, list;
  bool in_list = false;
  for (size_t i = 1; i < size; ++i) {
    std::string_view t = kTokens[data[i] % std::size(kTokens)];
    if (t == "|") {
      in_list = true;
    } else if (in_list) {
      list += t;
    } else if (t.find_first_of(" \t,/") == std::string_view::npos) {
      host += t;  // what a URL's host can hold
    }
  }
  if (host.empty()) return 0;
  const Maybe want = Reference(list, host, port);
  const bool got = quorin::net::BypassProxy(list, host, port);
  if (want.has_value() && *want != got) {
    std::fprintf(stderr,
                 "noproxy_fuzz: BypassProxy(NO_PROXY=\"%s\", host=\"%s\", "
                 "port=%d) = %s, the rules say %s\n",
                 list.c_str(), host.c_str(), port, got ? "true" : "false",
                 *want ? "true" : "false");
    std::abort();
  }
  return 0;
}
