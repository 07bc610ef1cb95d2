/*
 * Checks the IP literal parser, the loopback test and CIDR matching against fixed tables. text
 * turns each parsed address into a family tag plus its bytes in decimal, so one string comparison
 * checks the family and every byte, and an IPv4-mapped IPv6 input shows up as "4:". Each network
 * is parsed and asked whether it holds one address, and a last list must not parse as networks at
 * all.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::net {
namespace {

// The "4:" or "6:" tag keeps the all-zero IPv4 and IPv6 addresses apart, and an IPv4 address
// prints only the 4 leading bytes that hold it.
std::string text(const IPAddr& ip) {
  std::string out = ip.V6 ? "6:" : "4:";
  for (int i = 0; i < (ip.V6 ? 16 : 4); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ip.Bytes[i]);
  }
  return out;
}

// The last part fills the bytes left over. In "10.0.258" it fills two bytes: 258 = 1*256+2 gives
// 10.0.1.2. "10.0.65536" would need three bytes and is refused.
TEST(ParseIPTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not an IP literal
  } cases[] = {
      // IPv4 as inet_aton reads it.
      {"127.0.0.1", "4:127.0.0.1"},
      {"127.1", "4:127.0.0.1"},
      {"127.0.1", "4:127.0.0.1"},
      {"2130706433", "4:127.0.0.1"},
      {"0x7f.1", "4:127.0.0.1"},
      {"0X7F.0.0.1", "4:127.0.0.1"},
      {"0177.0.0.1", "4:127.0.0.1"},
      {"10.0.258", "4:10.0.1.2"},
      {"255.255.255.255", "4:255.255.255.255"},
      {"0", "4:0.0.0.0"},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"1..2", nullptr},
      {"08.0.0.1", nullptr},
      {"0x", nullptr},
      {"4294967296", nullptr},
      {"10.0.65536", nullptr},
      {"1e3", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      // IPv6.
      {"::1", "6:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"0:0:0:0:0:0:0:1", "6:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"[::1]", "6:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"0000:0000::0001", "6:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"::", "6:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
      {"fe80::1%eth0", "6:254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
      {"1:2:3:4:5:6:7::", "6:0.1.0.2.0.3.0.4.0.5.0.6.0.7.0.0"},
      {"::2:3:4:5:6:7:8", "6:0.0.0.2.0.3.0.4.0.5.0.6.0.7.0.8"},
      {"64:ff9b::10.0.0.1", "6:0.100.255.155.0.0.0.0.0.0.0.0.10.0.0.1"},
      // IPv4-mapped addresses are their IPv4 address.
      {"::ffff:127.0.0.1", "4:127.0.0.1"},
      {"::FFFF:7f00:1", "4:127.0.0.1"},
      {":::1", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {":1:2:3:4:5:6:7:8", nullptr},
      {"12345::1", nullptr},
      {"::1%", nullptr},
      {"::127.1", nullptr},
      {"[127.0.0.1]", nullptr},
      {"[::1", nullptr},
  };
  for (const Case& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.want == nullptr) {
      // gtest builds this message only when the check fails, that is only when ip holds a value,
      // so *ip is read only then.
      EXPECT_FALSE(ip.has_value()) << c.in << " read as " << text(*ip);
    } else {
      // ASSERT ends the test on a missing value before *ip is read below.
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(text(*ip), c.want) << c.in;
    }
  }
}

TEST(ParseIPTest, LoopbackAndNetworks) {
  for (const char* in : {"127.0.0.1", "127.255.0.9", "127.1", "0x7f000001",
                         "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(IsLoopback(*ParseIP(in))) << in;
  }
  for (const char* in : {"128.0.0.1", "126.255.255.255", "::", "::2",
                         "::127.0.0.1", "1::1", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopback(*ParseIP(in))) << in;
  }

  // Networks match by leading bits. In 2001:db8::/33 the 33rd bit is the top bit of the third
  // group, which is set in 8000 but clear in the network, so that address is outside. The families
  // never mix, so ::/0 holds no IPv4 address.
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.200.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"172.16.0.0/12", "172.31.255.1", true},
      {"172.16.0.0/12", "172.32.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"[2001:db8::]/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"10.0.0.0/8", "::1", false},
      {"::/0", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto net = ParseCIDR(c.net);
    ASSERT_TRUE(net.has_value()) << c.net;
    EXPECT_EQ(net->Contains(*ParseIP(c.ip)), c.in) << c.net << " " << c.ip;
  }
  // Each of these is refused: no prefix length, a length past 32 for IPv4 or 128 for IPv6, an
  // empty or non-numeric length, a name, or no address.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/",
                          "10.0.0.0/x", "example.com/8", "/8"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorin::net
