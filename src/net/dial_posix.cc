// TCP dial on POSIX: getaddrinfo bounded by the deadline, then a
// non-blocking connect per address, waited for with poll.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/dial_internal.h"
#include "net/dial_posix.h"
#include "platform/os_error.h"

namespace quorin::net {
namespace {

using internal::Deadline;
using internal::SliceMs;

struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = 0;
};

struct Lookup {
  int rc = 0;
  int sys_errno = 0;
  std::vector<Addr> addrs;
};

Lookup lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  Lookup out;
  out.rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                       &hints, &res);
  out.sys_errno = errno;
  if (out.rc != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.addrs.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

std::string lookupErrorText(const Lookup& l) {
  switch (l.rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return platform::OsErrorText(l.sys_errno);
    default: {
      std::string s = gai_strerror(l.rc);
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = s[0] - 'A' + 'a';
      return s;
    }
  }
}

// The address as the error shows it: "127.0.0.1:80", "[::1]:80".
std::string addrText(const Addr& a) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a.storage), a.len, host,
                  sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, serv);
}

// Connects to one address: the socket, or -1 with the failure's text (and
// errno, when the connect itself failed).
int connectOne(const Addr& a, Deadline deadline, const std::stop_token& stop,
               std::string* err, int* sys_errno) {
  int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  IPPROTO_TCP);
  if (fd < 0) {
    *err = "socket: " + platform::OsErrorText(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      *sys_errno = errno;
      *err = "connect: " + platform::OsErrorText(errno);
    } else {
      for (;;) {
        if (stop.stop_requested()) {
          *err = internal::kCanceledText;
          break;
        }
        int ms = SliceMs(deadline);
        if (ms == 0) {
          *err = internal::kTimeoutText;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          *err = "poll: " + platform::OsErrorText(errno);
          break;
        }
        if (n == 0) continue;  // the checks above end the wait
        int so = 0;
        socklen_t len = sizeof so;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
          so = errno;
        }
        if (so != 0) {
          *sys_errno = so;
          *err = "connect: " + platform::OsErrorText(so);
        }
        break;
      }
    }
  }
  if (!err->empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace internal {

Connected ConnectTCP(const std::string& host, int port, Deadline deadline,
                     std::stop_token stop) {
  Connected out;
  std::string service = std::to_string(port);
  Lookup found = lookup(host, service, AI_NUMERICHOST);
  if (found.rc != 0) {
    auto named = internal::RunUntil<Lookup>(
        deadline, stop, [host, service] { return lookup(host, service, 0); });
    if (!named) {
      out.lookup_failed = true;
      out.canceled = stop.stop_requested();
      out.timed_out = !out.canceled;
      out.detail = out.canceled ? internal::kCanceledText : internal::kTimeoutText;
      return out;
    }
    if (named->rc != 0) {
      out.lookup_failed = true;
      out.detail = lookupErrorText(*named);
      return out;
    }
    found = std::move(*named);
  }
  if (found.addrs.empty()) {
    out.lookup_failed = true;
    out.detail = "no such host";
    return out;
  }
  for (const Addr& a : found.addrs) {
    std::string err;
    int sys_errno = 0;
    int fd = connectOne(a, deadline, stop, &err, &sys_errno);
    if (fd >= 0) {
      out.fd = fd;
      return out;
    }
    if (out.detail.empty()) {
      out.detail = err;
      out.sys_errno = sys_errno;
      out.addr = addrText(a);
    }
    if (err == internal::kTimeoutText) {
      out.timed_out = true;
      break;
    }
    if (err == internal::kCanceledText) {
      out.canceled = true;
      break;
    }
  }
  return out;
}

}  // namespace internal

Status DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Prefix("dial tcp: ", hp.error()));
  internal::Connected c = internal::ConnectTCP(hp->Host, hp->Port, deadline);
  if (c.fd >= 0) {
    close(c.fd);
    return {};
  }
  if (c.lookup_failed) {
    return Fail("dial tcp: lookup " + hp->Host + ": " + c.detail);
  }
  return Fail("dial tcp " + c.addr + ": " + c.detail);
}

}  // namespace quorin::net
