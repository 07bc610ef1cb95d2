// The part of LookupHost that is the same on every system, written once over
// the system's answer type (addrinfo; ADDRINFOW on Windows) so that both
// builds ask the resolver alike and read its answer alike. Include it after
// the system's socket headers.
#ifndef QUORIN_NET_SOCK_ADDR_INTERNAL_H_
#define QUORIN_NET_SOCK_ADDR_INTERNAL_H_

#include <cstring>

#include "net/sock_addr.h"

namespace quorin::net::internal {

static_assert(sizeof(SockAddr::Storage) >= sizeof(sockaddr_storage));

// What LookupHost asks for: TCP addresses of either family, a numeric port,
// and with `numeric_only` a numeric host too.
template <class AddrInfo>
AddrInfo LookupHints(bool numeric_only) {
  AddrInfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  return hints;
}

// Appends the addresses of the resolver's answer `list`, in its order.
template <class AddrInfo>
void AppendAddrs(const AddrInfo* list, Lookup* out) {
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(a.Storage, ai->ai_addr, ai->ai_addrlen);
    a.Len = static_cast<int>(ai->ai_addrlen);
    a.Family = ai->ai_family;
    out->Addrs.push_back(a);
  }
}

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_SOCK_ADDR_INTERNAL_H_
