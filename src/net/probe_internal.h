// The probe engine below ProbeTCP and DialTCP, open to tests: it works on
// "host:port" addresses and takes its in-flight limit and resolver from the
// caller.
#ifndef QUORIN_NET_PROBE_INTERNAL_H_
#define QUORIN_NET_PROBE_INTERNAL_H_

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "net/resolver.h"

namespace quorin::net::internal {

struct DialOutcome {
  enum class State { kConnected, kFailed, kCancelled };
  State state = State::kCancelled;
  std::string error;  // kFailed: DialTCP's error text
};

struct DialOptions {
  int max_in_flight = 1;
  Resolver* resolver = nullptr;  // null: Resolver::Shared()
  int* peak_sockets = nullptr;   // when set, receives the most open at once
};

// Dials every address ("host:port", "[v6]:port") and closes what connects;
// one outcome per address, in order.
std::vector<DialOutcome> DialAll(std::span<const std::string> addresses,
                                 std::chrono::milliseconds timeout,
                                 std::stop_token stop,
                                 const DialOptions& options);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_PROBE_INTERNAL_H_
