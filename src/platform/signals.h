// Interrupt and terminate signals as cancellation: while a subscription
// lives, the first such signal requests a stop on its stop_source (the
// shutdown context of the service loop).
//
// POSIX: SIGINT is the interrupt, SIGTERM the terminate signal; SIGPIPE is
// caught and dropped, so writes to a closed pipe fail with EPIPE instead of
// ending the agent (a caught signal, unlike an ignored one, reverts to the
// default in children).
// Windows: console Ctrl+C and Ctrl+Break are the interrupt; close, logoff and
// shutdown are the terminate signal (a service ignores logoff, see
// SetServiceMode). Windows ends the process as soon as the handler of a
// terminate event returns, so that handler waits (at most kTerminateGrace)
// until every subscription has been released, that is until shutdown has
// stopped the tunnel client, and then leaves the rest of that time for main
// to return. The process never ends inside the handler.
#ifndef QUORIN_PLATFORM_SIGNALS_H_
#define QUORIN_PLATFORM_SIGNALS_H_

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace quorin::signals {

inline constexpr std::chrono::milliseconds kTerminateGrace{10000};

class Subscription {
 public:
  // Subscribes; never fails (a platform that cannot deliver signals leaves
  // their default action in place).
  explicit Subscription(std::stop_source source);
  // Unsubscribes. With the last subscription gone the signals take their
  // default action again, and a waiting terminate handler is released.
  ~Subscription();

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  uint64_t id_;
};

enum class Signal { kInterrupt, kTerminate };

// Marks the process as a system service (or not). Windows sends a service
// the logoff event of every user session that ends, which says nothing about
// the service itself: in service mode it is ignored. Shutdown of the system
// still counts. No effect on POSIX.
void SetServiceMode(bool on);

namespace internal {
// What the platform's delivery does with one signal: request the stop on
// every live subscription; on Windows a terminate signal then waits up to
// `grace` as described above. Exposed so tests need no real signal.
void Deliver(Signal sig, std::chrono::milliseconds grace = kTerminateGrace);
}  // namespace internal

}  // namespace quorin::signals

#endif  // QUORIN_PLATFORM_SIGNALS_H_
