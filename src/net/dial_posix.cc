// The HTTP transport's connect on POSIX: getaddrinfo bounded by the
// deadline, then a non-blocking connect per address, waited for with poll.
#include "net/dial_posix.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/conn_posix.h"
#include "net/dial_internal.h"
#include "net/resolve.h"
#include "platform/os_error.h"

namespace quorin::net {
namespace {

using internal::Deadline;
using internal::Lookup;
using internal::LookupHost;
using internal::SockAddr;

// Connects to one address: the socket, or -1 with the failure's text (and
// errno, when the connect itself failed).
int connectOne(const SockAddr& a, Deadline deadline,
               const std::stop_token& stop, std::string* err,
               int* sys_errno) {
  // The socket is non-blocking from creation, so connect returns at once with EINPROGRESS and the
  // wait below is bounded by the deadline.
  int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  IPPROTO_TCP);
  if (fd < 0) {
    *err = "socket: " + platform::OsErrorText(errno);
    return -1;
  }
  // Failure is signalled only through *err: it must be empty on entry, and each failing branch
  // below fills it, which the check after this block relies on.
  if (connect(fd, reinterpret_cast<const sockaddr*>(a.storage), a.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      *sys_errno = errno;
      *err = "connect: " + platform::OsErrorText(errno);
    } else if (Io w = WaitReady(fd, POLLOUT, deadline, stop, err);
               w == Io::kCanceled) {
      *err = internal::kCanceledText;
    } else if (w == Io::kTimeout) {
      *err = internal::kTimeoutText;
    } else if (w == Io::kOk) {
      // Writability only says the attempt finished; SO_ERROR tells whether it connected (0) or why
      // it failed, and a failed getsockopt reports its own errno instead.
      int so = 0;
      socklen_t len = sizeof so;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
      if (so != 0) {
        *sys_errno = so;
        *err = "connect: " + platform::OsErrorText(so);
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
  // Numeric addresses resolve here without a helper thread; only when that fails does the full
  // lookup run under RunUntil, bounded by the deadline and the stop token.
  Lookup found = LookupHost(host, port, /*numeric_only=*/true);
  if (!found.error.empty()) {
    auto named = internal::RunUntil<Lookup>(
        deadline, stop, [host, port] { return LookupHost(host, port, false); });
    if (!named) {
      out.lookup_failed = true;
      // A nullopt from RunUntil means either the stop request or the deadline ended the wait; the
      // stop flag decides which one is reported.
      out.canceled = stop.stop_requested();
      out.timed_out = !out.canceled;
      out.detail = out.canceled ? internal::kCanceledText : internal::kTimeoutText;
      return out;
    }
    if (!named->error.empty()) {
      out.lookup_failed = true;
      out.detail = named->error;
      return out;
    }
    found = std::move(*named);
  }
  if (found.addrs.empty()) {
    out.lookup_failed = true;
    out.detail = "no such host";
    return out;
  }
  return ConnectAddrs(found.addrs, deadline, stop);
}

Connected ConnectAddrs(const std::vector<SockAddr>& addrs, Deadline deadline,
                       std::stop_token stop) {
  Connected out;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const SockAddr& a = addrs[i];
    std::string err;
    int sys_errno = 0;
    // Each address gets its share of the time left: with 6 s left and three addresses to go, the
    // first gets 2 s, the next half of what then remains, and the last all of it.
    int fd = connectOne(a, AttemptDeadline(deadline, addrs.size() - i), stop,
                        &err, &sys_errno);
    if (fd >= 0) {
      out.fd = fd;
      return out;
    }
    // Only the first failure's text, errno and address are kept; later failures are dropped.
    if (out.detail.empty()) {
      out.detail = err;
      out.sys_errno = sys_errno;
      out.addr = internal::AddrText(a);
    }
    if (err == internal::kCanceledText) {
      out.canceled = true;
      break;
    }
    // A time-out of this address alone leaves time for the next one.
    if (err == internal::kTimeoutText &&
        std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
  }
  return out;
}

}  // namespace internal

}  // namespace quorin::net
