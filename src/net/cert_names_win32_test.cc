// The alternative names as Windows decodes them from certificates that
// OpenSSL wrote.
#include "net/cert_names_win32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorin::net {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// subject CN=cn.example.test; subjectAltName DNS:*.example.test, DNS:A.test,
// IP:127.0.0.1, IP:::1, email:x@y.test.
constexpr const char kWithNames[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB0DCCAXagAwIBAgIUPSEaAiYnUcX2IbSOJceLG0/FoYYwCgYIKoZIzj0EAwIw\n"
    "GjEYMBYGA1UEAwwPY24uZXhhbXBsZS50ZXN0MB4XDTI2MTIxODAyMDMxN1oXDTI2\n"
    "MTIxOTAyMDMxN1owGjEYMBYGA1UEAwwPY24uZXhhbXBsZS50ZXN0MFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAEPcQtkQx79JSfwBpMYrny1tRaIG0XIhoH7o71T8sd\n"
    "IZmIOumT9lFDGv4McLynFGIhg9E8OY4zMV1W8xzB7E9weKOBmTCBljAdBgNVHQ4E\n"
    "FgQUCfCJSWsg7BQ5CKOR0IL4xJLmz9EwHwYDVR0jBBgwFoAUCfCJSWsg7BQ5CKOR\n"
    "0IL4xJLmz9EwDwYDVR0TAQH/BAUwAwEB/zBDBgNVHREEPDA6gg4qLmV4YW1wbGUu\n"
    "dGVzdIIGQS50ZXN0hwR/AAABhxAAAAAAAAAAAAAAAAAAAAABgQh4QHkudGVzdDAK\n"
    "BggqhkjOPQQDAgNIADBFAiAtdtkV3PF//wSjyQtdap31Qmqy+W7/2tiwuZFjKpG4\n"
    "hQIhAPSG9iYCWZmaYC7Porq61Ix6Q+H1iAKJoLOeImzoMYV1\n"
    "-----END CERTIFICATE-----\n";

// subject CN=localhost and no subjectAltName.
constexpr const char kCommonNameOnly[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfDCCASOgAwIBAgIUH5uGUiAAGlWhy52xY+vXN4mDQYgwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MB4XDTI2MTIxODAyMDMxN1oXDTI2MTIxOTAy\n"
    "MDMxN1owFDESMBAGA1UEAwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0D\n"
    "AQcDQgAENxqKkvieW0OWvW3g/yImMPHuFBYhDUzIpvdX7HorWYNiWYsu9VDfGiGJ\n"
    "DYATjy7Xip05IA7GcE0L6PItjSoczqNTMFEwHQYDVR0OBBYEFHz3B+2ZotOa8y9R\n"
    "nL+Fanxvxt4gMB8GA1UdIwQYMBaAFHz3B+2ZotOa8y9RnL+Fanxvxt4gMA8GA1Ud\n"
    "EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgcw6DVGb39CnSNeEVign+u6GJ\n"
    "xRzUVp1ReyngR0Ez4AYCIH6b6WQmHPeXVOzT8LlAvyVSeLBWraAX0NsleFCi8me1\n"
    "-----END CERTIFICATE-----\n";

// Gives a parsed certificate context back to CertFreeCertificateContext when its CertPtr goes out
// of scope, even when an ASSERT ends a test early.
struct FreeCert {
  void operator()(const CERT_CONTEXT* c) const {
    CertFreeCertificateContext(c);
  }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, FreeCert>;

// Turns a PEM certificate into a context, or nullptr when a step fails. The first
// CryptStringToBinaryA call passes no buffer and only learns the DER size in size; the second
// fills der. A length of 0 means pem ends at its NUL.
CertPtr fromPem(const char* pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return nullptr;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr)) {
    return nullptr;
  }
  // A null result from CertCreateCertificateContext becomes an empty CertPtr, which the tests'
  // ASSERT_NE reports along with GetLastError.
  return CertPtr(
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size));
}

TEST(SanNamesOfTest, ReadsTheDnsAndIpEntries) {
  CertPtr cert = fromPem(kWithNames);
  ASSERT_NE(cert, nullptr) << GetLastError();
  CertNames names = SanNamesOf(*cert);
  // The email entry is left out, and the DNS entries keep the case they were written in; the IPs
  // come back as 4 and 16 raw bytes, in the certificate's order.
  EXPECT_THAT(names.DNS, ElementsAre("*.example.test", "A.test"));
  EXPECT_THAT(names.IPs, ElementsAre(std::string("\x7f\x00\x00\x01", 4),
                                     std::string(15, '\0') + '\x01'));
  EXPECT_TRUE(CertNamesHost(names, "foo.example.test"));
  // "A.test" names "a.test" because CertNamesHost folds ASCII case. "b.test" is named by no entry,
  // since "*.example.test" covers only one-label children of example.test.
  EXPECT_TRUE(CertNamesHost(names, "a.test"));
  EXPECT_TRUE(CertNamesHost(names, "127.0.0.1"));
  EXPECT_FALSE(CertNamesHost(names, "b.test"));
}

TEST(SanNamesOfTest, CommonNameOnlyNamesNothing) {
  CertPtr cert = fromPem(kCommonNameOnly);
  ASSERT_NE(cert, nullptr) << GetLastError();
  CertNames names = SanNamesOf(*cert);
  // The subject CN=localhost is never read: without the extension SanNamesOf returns empty lists,
  // so CertNamesHost names no host.
  EXPECT_THAT(names.DNS, IsEmpty());
  EXPECT_THAT(names.IPs, IsEmpty());
  EXPECT_FALSE(CertNamesHost(names, "localhost"));
}

}  // namespace
}  // namespace quorin::net
