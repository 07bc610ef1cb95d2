// The probe engine below ProbeTCP, open to tests: it takes its in-flight
// limit and resolver from the caller and gives each outcome as it happened.
#ifndef QUORIN_NET_PROBE_INTERNAL_H_
#define QUORIN_NET_PROBE_INTERNAL_H_

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "net/probe.h"
#include "net/resolver.h"

namespace quorin::net::internal {

struct DialOutcome {
  enum class Kind { kConnected, kFailed, kCancelled };
  Kind State = Kind::kCancelled;
  // kFailed: "dial tcp 127.0.0.1:1: connect: connection refused",
  // "dial tcp: lookup nosuch.invalid: no such host", ...
  std::string Error;
};

struct DialOptions {
  int MaxInFlight = 1;
  Resolver* NameResolver = nullptr;  // null: Resolver::Shared()
  int* PeakSockets = nullptr;        // when set, receives the most open at once
};

// Connects to every target and closes what connects; one outcome per target,
// in order.
std::vector<DialOutcome> DialAll(std::span<const ProbeTarget> targets,
                                 std::chrono::milliseconds timeout,
                                 std::stop_token stop,
                                 const DialOptions& options);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_PROBE_INTERNAL_H_
