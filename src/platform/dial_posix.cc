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

#include "platform/dial.h"
#include "platform/dial_internal.h"

namespace quorin::net {
namespace {

using internal::Deadline;

// One resolved address, copied out of the getaddrinfo list so it outlives freeaddrinfo. len is the
// real length within storage, and family is passed to socket.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = 0;
};

// rc is getaddrinfo's return code, and sys_errno is errno saved right after that call, which only
// matters when rc is EAI_SYSTEM. addrs stays empty whenever rc is nonzero.
struct Lookup {
  int rc = 0;
  int sys_errno = 0;
  std::vector<Addr> addrs;
};

// Lowercases an uppercase first letter, so "Connection refused" reads "connection refused" after a
// "connect: " prefix.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = s[0] - 'A' + 'a';
  return s;
}

Lookup lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV is always set because DialTCP passes the port as decimal digits from
  // std::to_string.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  Lookup out;
  out.rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(),
                       &hints, &res);
  // errno is saved straight after the call, before freeaddrinfo or anything else can change it.
  out.sys_errno = errno;
  if (out.rc != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Entries longer than sockaddr_storage are skipped, so the memcpy below stays in bounds.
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
      return errnoText(l.sys_errno);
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

// Rounds up, so 0.3 ms left becomes a 1 ms wait rather than 0. It returns 0 only once the deadline
// has passed, and it caps the value at 2^30 so it fits poll's int.
int remainingMs(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1 << 30 ? 1 << 30 : static_cast<int>(left.count());
}

// Connects to one address; the text of the failure, or empty on success.
std::string connectOne(const Addr& a, Deadline deadline) {
  // The socket is non-blocking, so connect returns at once with EINPROGRESS and the wait is
  // bounded by poll with the deadline.
  int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  IPPROTO_TCP);
  if (fd < 0) return "socket: " + errnoText(errno);
  std::string err;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0) {
    // EINTR on a non-blocking connect leaves the connection going on in the background, so it is
    // waited for like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      err = "connect: " + errnoText(errno);
    } else {
      for (;;) {
        int ms = remainingMs(deadline);
        if (ms == 0) {
          err = internal::kTimeoutText;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = "poll: " + errnoText(errno);
          break;
        }
        // A zero result is a poll timeout. Looping back makes remainingMs return 0, which sets the
        // timeout text.
        if (n == 0) continue;  // the deadline check above ends the wait
        int so = 0;
        socklen_t len = sizeof so;
        // SO_ERROR gives the outcome of the connection attempt, with 0 meaning success. If
        // getsockopt itself fails, its own errno is reported.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
          so = errno;
        }
        if (so != 0) err = "connect: " + errnoText(so);
        break;
      }
    }
  }
  // The socket is closed on success too: DialTCP returns only a Status and keeps no connection.
  close(fd);
  return err;
}

}  // namespace

Status DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  // One deadline covers both the lookup and every connect. With a 2 s timeout and a 1.5 s lookup,
  // all connects share the remaining 0.5 s.
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Prefix("dial tcp: ", hp.error()));
  std::string port = std::to_string(hp->Port);

  // The host is first parsed as a numeric address, which needs no resolver. Only when that fails
  // is a name lookup run under RunUntil, bounded by the same deadline.
  Lookup found = lookup(hp->Host, port, AI_NUMERICHOST);
  if (found.rc != 0) {
    std::string host = hp->Host;
    auto named = internal::RunUntil<Lookup>(
        deadline, [host, port] { return lookup(host, port, 0); });
    std::string prefix = "dial tcp: lookup " + hp->Host + ": ";
    if (!named) return Fail(prefix + internal::kTimeoutText);
    if (named->rc != 0) return Fail(prefix + lookupErrorText(*named));
    found = std::move(*named);
  }
  // A lookup can succeed yet yield nothing usable when every entry was skipped for size, and that
  // case is reported as no such host.
  if (found.addrs.empty()) {
    return Fail("dial tcp: lookup " + hp->Host + ": no such host");
  }

  std::string first_error;
  for (const Addr& a : found.addrs) {
    std::string err = connectOne(a, deadline);
    if (err.empty()) return {};
    if (first_error.empty()) first_error = "dial tcp " + addrText(a) + ": " + err;
    // A timeout ends the loop because the shared deadline has passed and every remaining address
    // would time out at once.
    if (err == internal::kTimeoutText) break;
  }
  return Fail(first_error);
}

}  // namespace quorin::net
