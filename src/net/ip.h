// IP address literals read the way the system resolvers read a numeric host,
// without asking them: the proxy rules must know that "127.1" and
// "0:0:0:0:0:0:0:1" name this machine before any connection is made, and
// must decide alike on every system.
#ifndef QUORIN_NET_IP_H_
#define QUORIN_NET_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorin::net {

struct IPAddr {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};  // IPv4: the first 4 bytes

  bool operator==(const IPAddr&) const = default;
};

// IPv4 in every form inet_aton and Windows' resolver take: one to four
// parts ("a", "a.b", "a.b.c", "a.b.c.d"), the last filling the remaining
// bytes, each decimal, octal with a leading 0, or hex with 0x.
std::optional<IPAddr> ParseIPv4(std::string_view s);

// IPv6 text (RFC 4291): eight groups of 1-4 hex digits, one "::" for a run
// of zero groups, an optional dotted IPv4 tail, an optional "%zone".
std::optional<IPAddr> ParseIPv6(std::string_view s);

// Either of the above; brackets around an IPv6 literal are allowed. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is returned as its IPv4 address.
std::optional<IPAddr> ParseIP(std::string_view s);

// 127.0.0.0/8 or ::1.
bool IsLoopback(const IPAddr& ip);

// "10.0.0.0/8", "fd00::/8", "[fd00::]/8": a network; nullopt when malformed.
struct IPNet {
  IPAddr Addr;
  int Bits = 0;
  bool Contains(const IPAddr& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace quorin::net

#endif  // QUORIN_NET_IP_H_
