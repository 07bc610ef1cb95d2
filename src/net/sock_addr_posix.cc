// Name resolution on POSIX: getaddrinfo, and errno texts for socket errors.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "base/text.h"
#include "net/host_port.h"
#include "net/sock_addr.h"
#include "net/sock_addr_internal.h"
#include "platform/os_error.h"

namespace quorin::net::internal {
namespace {

// Maps a getaddrinfo code to text: both not-found codes become "no such host", EAI_SYSTEM uses the
// saved errno, and the rest get gai_strerror with a lower-case first letter.
std::string lookupErrorText(int rc, int sys_errno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return platform::OsErrorText(sys_errno);
    default: {
      std::string s = gai_strerror(rc);
      if (!s.empty()) s[0] = AsciiLower(s[0]);
      return s;
    }
  }
}

}  // namespace

// Nothing to start on POSIX, so always empty.
std::string SocketStartupError() { return ""; }

Lookup LookupHost(const std::string& host, int port, bool numeric_only) {
  // The hints come from the shared template, so this build asks getaddrinfo exactly as the Windows
  // build asks GetAddrInfoW.
  const addrinfo hints = LookupHints<addrinfo>(numeric_only);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  Lookup out;
  // The empty host becomes a null node, meaning the local system.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(),
                       &hints, &res);
  if (rc != 0) {
    // errno is captured right after getaddrinfo, before other calls can overwrite it.
    out.Error = lookupErrorText(rc, errno);
    return out;
  }
  // Copies are made before freeaddrinfo, so out owns no system memory.
  AppendAddrs(res, &out);
  freeaddrinfo(res);
  return out;
}

// The port is stored in network byte order; other families are left as they are.
void SetPort(SockAddr* addr, int port) {
  if (addr->Family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr->Storage)->sin_port = htons(port);
  } else if (addr->Family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr->Storage)->sin6_port = htons(port);
  }
}

// With numeric flags no name service is asked, and a failure yields "?" instead of an error.
std::string AddrText(const SockAddr& addr) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(addr.Storage), addr.Len,
                  host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, serv);
}

std::string SocketErrorText(int code) { return platform::OsErrorText(code); }

}  // namespace quorin::net::internal
