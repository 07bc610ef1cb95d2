// The alternative names of a server certificate as Windows decodes them,
// for the host name rule of cert_names.h.
#ifndef QUORIN_NET_CERT_NAMES_WIN32_H_
#define QUORIN_NET_CERT_NAMES_WIN32_H_

#include <windows.h>
#include <wincrypt.h>

#include "net/cert_names.h"

namespace quorin::net {

// The DNS and IP entries of the certificate's subjectAltName extension
// (none when it has none, or when the extension does not decode). A DNS
// entry with anything but printable ASCII is left out: no host name it
// could stand for is written that way.
CertNames SanNamesOf(const CERT_CONTEXT& cert);

}  // namespace quorin::net

#endif  // QUORIN_NET_CERT_NAMES_WIN32_H_
