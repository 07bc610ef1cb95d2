#include "net/cert_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::net {
namespace {

const std::string kV4Loopback("\x7f\x00\x00\x01", 4);
const std::string kV6Loopback = std::string(15, '\0') + '\x01';

TEST(CertNamesHostTest, Table) {
  struct Case {
    CertNames names;
    const char* host;
    bool named;
  } cases[] = {
      // A certificate without alternative names names no host, whatever
      // its subject says.
      {{}, "localhost", false},
      {{}, "127.0.0.1", false},
      {{{"quorin.invalid"}, {}}, "quorin.invalid", true},
      {{{"Quorin.INVALID"}, {}}, "quorin.Invalid", true},
      {{{"other.test", "quorin.invalid"}, {}}, "quorin.invalid", true},
      {{{"quorin.invalid"}, {}}, "quorin.invalid.", true},
      {{{"quorin.invalid"}, {}}, "quorin.invalid..", false},
      {{{"quorin.invalid"}, {}}, "x.quorin.invalid", false},
      {{{"quorin.invalid"}, {}}, "", false},
      {{{""}, {}}, ".", false},
      // A forged name with a NUL in it is not the name before the NUL.
      {{{std::string("good.test\0.evil.test", 20)}, {}}, "good.test", false},
      // Wildcards: the whole left-most label, one label of the host.
      {{{"*.example.test"}, {}}, "foo.example.test", true},
      {{{"*.example.test"}, {}}, "FOO.Example.test.", true},
      {{{"*.example.test"}, {}}, "a.foo.example.test", false},
      {{{"*.example.test"}, {}}, "example.test", false},
      {{{"*.example.test"}, {}}, ".example.test", false},
      {{{"f*.example.test"}, {}}, "foo.example.test", false},
      {{{"*o.example.test"}, {}}, "foo.example.test", false},
      {{{"foo.*.test"}, {}}, "foo.example.test", false},
      {{{"*.*.test"}, {}}, "foo.example.test", false},
      {{{"*.example.test."}, {}}, "foo.example.test", false},
      {{{"*"}, {}}, "localhost", false},
      {{{"*."}, {}}, "localhost", false},
      // Never straight under a one-label suffix.
      {{{"*.test"}, {}}, "example.test", false},
      {{{"*.com"}, {}}, "example.com", false},
      {{{"*.co.uk"}, {}}, "example.co.uk", true},
      // A host is no pattern.
      {{{"*.example.test"}, {}}, "*.example.test", false},
      // Addresses against address entries only.
      {{{}, {kV4Loopback}}, "127.0.0.1", true},
      {{{}, {kV4Loopback}}, "127.1", true},
      {{{"127.0.0.1"}, {}}, "127.0.0.1", false},
      {{{"localhost"}, {kV4Loopback}}, "localhost", true},
      {{{}, {kV4Loopback}}, "localhost", false},
      {{{}, {kV4Loopback}}, "127.0.0.2", false},
      {{{}, {kV6Loopback}}, "::1", true},
      {{{}, {kV6Loopback}}, "0:0:0:0:0:0:0:1", true},
      {{{}, {kV4Loopback}}, "::1", false},
      {{{}, {kV6Loopback}}, "127.0.0.1", false},
      {{{}, {std::string("\x7f\x00\x00", 3)}}, "127.0.0.0", false},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const std::string& n : c.names.DNS) names += " DNS:" + n;
    names += " +" + std::to_string(c.names.IPs.size()) + " IPs";
    EXPECT_EQ(CertNamesHost(c.names, c.host), c.named)
        << "host \"" << c.host << "\" against" << names;
  }
}

}  // namespace
}  // namespace quorin::net
