// Whether a server certificate names the host a request is for: the one rule
// of both transports. OpenSSL and the Windows certificate store each have
// their own, more lenient ones (a subject common name still counts on
// Windows, and under Wine "*.test" covers "example.test"), so each
// transport reads the certificate's alternative names its own way and asks
// this rule, the same on every system.
#ifndef QUORIN_NET_CERT_NAMES_H_
#define QUORIN_NET_CERT_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

namespace quorin::net {

// The subjectAltName entries of a certificate that can name a server.
struct CertNames {
  std::vector<std::string> DNS;  // dNSName entries, as written
  std::vector<std::string> IPs;  // iPAddress entries: 4 or 16 raw bytes
};

// Whether `names` vouch for `host` (a URL's host: a name, or an IP literal
// without brackets):
//   - only the alternative names count: a subject common name is no host
//     name, and a certificate without alternative names names no host;
//   - an IP literal (however the resolver would read it: "127.1" is
//     127.0.0.1) matches IP entries only, and a name DNS entries only;
//   - names compare in ASCII lower case, after one trailing dot of the host
//     is dropped;
//   - a wildcard is the whole left-most label ("*.example.test", never
//     "f*.example.test" nor "foo.*.test") and stands for exactly one
//     label; it never stands directly under a one-label suffix ("*.test",
//     "*.com" name nothing).
bool CertNamesHost(const CertNames& names, std::string_view host);

}  // namespace quorin::net

#endif  // QUORIN_NET_CERT_NAMES_H_
