// Reachability probes of local services, many at once: for each target a TCP
// connect, closed as soon as it succeeds without sending or reading anything,
// bounded by its own time limit that covers name resolution too. The probes
// overlap in time on one thread, so n silent services cost about one time
// limit instead of n of them.
#ifndef QUORIN_NET_PROBE_H_
#define QUORIN_NET_PROBE_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quorin::net {

struct ProbeTarget {
  std::string Host;  // used as given: an empty host is the local system
  int64_t Port = 0;
};

struct ProbeResult {
  bool Reachable = false;
  // "ADDR reachable", or "ADDR: ERR" where ADDR is JoinHostPort(Host, Port)
  // and ERR names the address that failed and why: "127.0.0.1:1: dial tcp
  // 127.0.0.1:1: connect: connection refused", "h:80: dial tcp: lookup h: no
  // such host", "127.0.0.1:1: dial tcp 127.0.0.1:1: i/o timeout".
  std::string Message;
  // The run was stopped before this probe finished: Reachable is false and
  // Message says "ADDR: probe cancelled"; it is not an outcome to report.
  bool Cancelled = false;
};

// At most this many probes are in flight at once; on POSIX also no more than
// a quarter of the process's open-file limit. The rest wait their turn and
// start, in list order, as earlier ones finish; each one's time limit starts
// when it does.
inline constexpr int kMaxProbesInFlight = 256;

// Probes every target and returns one result per target, in the same order.
// A stop request ends the run promptly, leaving the unfinished probes
// Cancelled; name lookups still under way then finish on their own.
std::vector<ProbeResult> ProbeTCP(std::span<const ProbeTarget> targets,
                                  std::chrono::milliseconds timeout,
                                  std::stop_token stop);

}  // namespace quorin::net

#endif  // QUORIN_NET_PROBE_H_
