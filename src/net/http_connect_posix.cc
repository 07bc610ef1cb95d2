// The POSIX transport's connect: the name looked up within the deadline, then
// its addresses tried in turn through a Connector that hands over the socket.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/connector.h"
#include "net/deadline.h"
#include "net/http_posix.h"
#include "net/sock_addr.h"

namespace quorin::net::internal {
namespace {

// Connects to `addr` within `attempt`: the connect's outcome, or one whose
// Error is kCanceledText or kTimeoutText.
Connector::Done connectOne(Connector& connector, const SockAddr& addr,
                           Deadline attempt, const std::stop_token& stop) {
  if (std::optional<Connector::Done> now = connector.Start(0, addr)) {
    return std::move(*now);
  }
  std::vector<Connector::Done> done;
  while (done.empty()) {
    const char* ended = stop.stop_requested() ? kCanceledText
                        : std::chrono::steady_clock::now() >= attempt
                            ? kTimeoutText
                            : nullptr;
    if (ended != nullptr) {
      connector.Cancel(0);
      return {.Error = ended};
    }
    connector.Wait(attempt, &done);
  }
  return std::move(done.front());
}

}  // namespace

Connected ConnectTCP(const std::string& host, int port, Deadline deadline,
                     std::stop_token stop) {
  Connected out;
  Lookup found = LookupHost(host, port, /*numeric_only=*/true);
  if (!found.Error.empty()) {
    auto named = RunUntil<Lookup>(
        deadline, stop, [host, port] { return LookupHost(host, port, false); });
    if (!named) {
      out.LookupFailed = true;
      out.Canceled = stop.stop_requested();
      out.TimedOut = !out.Canceled;
      out.Detail = out.Canceled ? kCanceledText : kTimeoutText;
      return out;
    }
    if (!named->Error.empty()) {
      out.LookupFailed = true;
      out.Detail = named->Error;
      return out;
    }
    found = std::move(*named);
  }
  if (found.Addrs.empty()) {
    out.LookupFailed = true;
    out.Detail = "no such host";
    return out;
  }
  return ConnectAddrs(found.Addrs, deadline, std::move(stop));
}

Connected ConnectAddrs(const std::vector<SockAddr>& addrs, Deadline deadline,
                       std::stop_token stop) {
  Connected out;
  Connector connector(/*hand_over=*/true);
  if (!connector.StartupError().empty()) {
    out.Detail = connector.StartupError();
    return out;
  }
  std::stop_callback wake(stop, [&connector] { connector.Wake(); });
  for (size_t i = 0; i < addrs.size(); ++i) {
    Connector::Done d = connectOne(
        connector, addrs[i], AttemptDeadline(deadline, addrs.size() - i), stop);
    if (d.Fd >= 0) {
      out.Fd = d.Fd;
      return out;
    }
    if (out.Detail.empty()) {
      out.Detail = d.Error;
      out.SysErrno = d.Code;
    }
    if (d.Error == kCanceledText) {
      out.Canceled = true;
      break;
    }
    // A time-out of this address alone leaves time for the next one.
    if (d.Error == kTimeoutText &&
        std::chrono::steady_clock::now() >= deadline) {
      out.TimedOut = true;
      break;
    }
  }
  return out;
}

}  // namespace quorin::net::internal
