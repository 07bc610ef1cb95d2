/*
 * Finds the certificate's subjectAltName extension, has CryptDecodeObjectEx decode it into a
 * buffer it allocates, and copies the DNS entries (printable ASCII only) and the raw IP address
 * bytes into CertNames; no CERT_INFO, no extension or a failed decode gives empty lists.
 */
#include "net/cert_names_win32.h"

#include <string>

namespace quorin::net {

CertNames SanNamesOf(const CERT_CONTEXT& cert) {
  CertNames out;
  const CERT_INFO* info = cert.pCertInfo;
  if (info == nullptr) return out;
  const CERT_EXTENSION* ext = CertFindExtension(
      szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return out;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME,
                           ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return out;
  }
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME &&
        e.pwszDNSName != nullptr) {
      std::string name;
      bool printable = true;
      for (const wchar_t* p = e.pwszDNSName; *p != L'\0'; ++p) {
        // One character at or below space, or at 0x7f and above, drops the whole entry; the
        // narrowing cast below loses nothing only while printable holds.
        printable = printable && *p > L' ' && *p < 0x7f;
        name += static_cast<char>(*p);
      }
      if (printable) out.DNS.push_back(std::move(name));
    } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      out.IPs.emplace_back(reinterpret_cast<const char*>(e.IPAddress.pbData),
                           e.IPAddress.cbData);
    }
  }
  // CRYPT_DECODE_ALLOC_FLAG had the decoder allocate names, so it is released here, after every
  // entry has been copied out.
  LocalFree(names);
  return out;
}

}  // namespace quorin::net
