// Name resolution on POSIX: getaddrinfo, and errno texts for socket errors.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"
#include "net/dial.h"
#include "net/resolve.h"
#include "platform/os_error.h"

namespace quorin::net::internal {
namespace {

// The build fails unless the storage can hold every address getaddrinfo can return, so the copy in
// LookupHost never overruns it.
static_assert(sizeof(SockAddr::storage) >= sizeof(sockaddr_storage));

// EAI_NONAME and, where the system defines it, EAI_NODATA both read "no such host"; EAI_SYSTEM
// takes its text from the saved errno; any other code takes gai_strerror's text with its first
// letter lowered.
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

// POSIX has no socket library to start, so this never reports a failure.
std::string SocketStartupError() { return ""; }

Lookup LookupHost(const std::string& host, int port, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is always a decimal port string, hence AI_NUMERICSERV; AI_NUMERICHOST keeps
  // numeric_only lookups away from any name service.
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  Lookup out;
  // An empty host passes a null node, which getaddrinfo answers with the local system's addresses.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(),
                       &hints, &res);
  if (rc != 0) {
    // errno is read straight after the call, before anything else can change it; only EAI_SYSTEM
    // uses it.
    out.error = lookupErrorText(rc, errno);
    return out;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // An entry too long for the storage is skipped rather than cut short.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<int>(ai->ai_addrlen);
    a.family = ai->ai_family;
    out.addrs.push_back(a);
  }
  // The list is freed only after every address has been copied into out.
  freeaddrinfo(res);
  return out;
}

// Addresses of any other family keep their port unchanged.
void SetPort(SockAddr* addr, int port) {
  if (addr->family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr->storage)->sin_port = htons(port);
  } else if (addr->family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr->storage)->sin6_port = htons(port);
  }
}

// Numeric flags stop getnameinfo from doing a reverse lookup; on failure the text is "?".
std::string AddrText(const SockAddr& addr) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(addr.storage), addr.len,
                  host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, serv);
}

std::string SocketErrorText(int code) { return platform::OsErrorText(code); }

}  // namespace quorin::net::internal
