/*
 * Parses textual IPv4 and IPv6 addresses into IPAddr, tests for loopback and matches addresses
 * against CIDR networks. ParseIP strips brackets, tries IPv4 before IPv6, and turns an IPv4-mapped
 * IPv6 result into plain IPv4, so a network match compares like with like. IPv4 accepts forms with
 * fewer than four parts and octal or hex parts. IPv6 is assembled from the groups on either side
 * of "::".
 */
#include "net/ip.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace quorin::net {
namespace {

// One part of a loose IPv4 address: decimal, 0-prefixed octal or 0x hex.
std::optional<uint32_t> parseV4Part(std::string_view s) {
  // "0x1F" reads as 31 and "017" as octal 15. A lone "0" stays decimal, and "0x" with no digits is
  // refused once the prefix is removed.
  int base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checking after each digit keeps v from wrapping however long the input is.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The dotted tail of an IPv6 address: exactly four decimal parts.
bool parseDottedQuad(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    // The first three parts must end in a dot and the fourth must not, so "1.2.3" and "1.2.3.4.5"
    // both fail.
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
  }
  return true;
}

// Colon-separated groups into `out` (16-bit each, network order); the last
// may be a dotted quad when `tail_v4` allows it. The number of bytes written,
// or nullopt.
std::optional<size_t> parseGroups(std::string_view s, bool tail_v4,
                                  uint8_t* out, size_t room) {
  size_t n = 0;
  // An empty side of "::" is 0 bytes, not a failure.
  if (s.empty()) return n;
  for (;;) {
    size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    if (colon == std::string_view::npos && tail_v4 &&
        g.find('.') != std::string_view::npos) {
      if (n + 4 > room || !parseDottedQuad(g, out + n)) return std::nullopt;
      return n + 4;
    }
    if (g.empty() || g.size() > 4 || n + 2 > room) return std::nullopt;
    unsigned v = 0;
    for (char c : g) {
      int d = HexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v & 0xFF);
    if (colon == std::string_view::npos) return n;
    s.remove_prefix(colon + 1);
  }
}

bool isV4Mapped(const IPAddr& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip.Bytes[i] != 0) return false;
  }
  return ip.Bytes[10] == 0xFF && ip.Bytes[11] == 0xFF;
}

}  // namespace

std::optional<IPAddr> ParseIPv4(std::string_view s) {
  uint32_t parts[4];
  int n = 0;
  for (;;) {
    if (n == 4) return std::nullopt;
    size_t dot = s.find('.');
    auto v = parseV4Part(s.substr(0, dot));
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // All parts but the last are single bytes; the last fills the rest.
  uint32_t value = 0;
  for (int i = 0; i < n - 1; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  // With n parts, the last covers 5 - n bytes: in "127.1", 1 fills the low 24 bits, giving
  // 127.0.0.1. A single part covers all 32 bits and skips the check, which also keeps the shift
  // below 32.
  const int last_bytes = 5 - n;
  const uint32_t last = parts[n - 1];
  if (last_bytes < 4 && last >> (8 * last_bytes) != 0) return std::nullopt;
  value |= last;
  IPAddr out;
  for (int i = 0; i < 4; ++i) {
    out.Bytes[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  }
  return out;
}

std::optional<IPAddr> ParseIPv6(std::string_view s) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return std::nullopt;  // an empty zone
    s = s.substr(0, pct);
  }
  IPAddr out;
  out.V6 = true;
  uint8_t* b = out.Bytes.data();
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    auto n = parseGroups(s, true, b, 16);
    if (!n || *n != 16) return std::nullopt;
    return out;
  }
  // Groups before "::" fill from the front; those after are copied to the end. For "::1", h = 0
  // and t = 2, so byte 15 becomes 1.
  std::string_view head = s.substr(0, gap);
  std::string_view tail = s.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  uint8_t back[16] = {};
  auto h = parseGroups(head, false, b, 16);
  if (!h) return std::nullopt;
  auto t = parseGroups(tail, true, back, 16);
  // "::" stands for at least one group of zeros.
  if (!t || *h + *t > 14) return std::nullopt;
  for (size_t i = 0; i < *t; ++i) b[16 - *t + i] = back[i];
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  std::optional<IPAddr> ip;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    ip = ParseIPv6(s.substr(1, s.size() - 2));
  } else {
    ip = ParseIPv4(s);
    if (!ip) ip = ParseIPv6(s);
  }
  if (ip && ip->V6 && isV4Mapped(*ip)) {
    IPAddr v4;
    for (int i = 0; i < 4; ++i) v4.Bytes[i] = ip->Bytes[12 + i];
    return v4;
  }
  return ip;
}

bool IsLoopback(const IPAddr& ip) {
  // For IPv4, any 127.x.x.x is loopback; for IPv6, only ::1.
  if (!ip.V6) return ip.Bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.Bytes[i] != 0) return false;
  }
  return ip.Bytes[15] == 1;
}

bool IPNet::Contains(const IPAddr& ip) const {
  if (ip.V6 != Addr.V6) return false;
  // Whole bytes are compared, then the last partial byte is masked: for Bits 20, bytes 0 and 1
  // fully, then byte 2 with mask 0xF0. Bits 0 matches any address of the same family.
  for (int bit = 0; bit < Bits; bit += 8) {
    const int take = Bits - bit < 8 ? Bits - bit : 8;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((ip.Bytes[bit / 8] & mask) != (Addr.Bytes[bit / 8] & mask)) {
      return false;
    }
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  auto addr = ParseIP(s.substr(0, slash));
  // Host bits set in the address are kept, since Contains masks both sides.
  if (!addr || n > (addr->V6 ? 128 : 32)) return std::nullopt;
  return IPNet{*addr, n};
}

}  // namespace quorin::net
