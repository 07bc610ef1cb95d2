// The poll timer of the service loop, behind an interface so that tests can
// drive the loop's turns one by one without sleeping.
#ifndef QUORIN_RUNTIME_TIMER_H_
#define QUORIN_RUNTIME_TIMER_H_

#include <chrono>
#include <memory>
#include <stop_token>

namespace quorin::runtime {

class Timer {
 public:
  virtual ~Timer() = default;
  // Arms the timer to fire `d` from now, dropping any earlier expiry.
  virtual void Reset(std::chrono::milliseconds d) = 0;
  // Waits for the expiry: true when the timer fired, false when `stop` was
  // requested first (or before the call). Consumes the expiry.
  virtual bool Wait(std::stop_token stop) = 0;
  // Disarms the timer.
  virtual void Stop() = 0;
};

// A timer on the monotonic clock.
std::unique_ptr<Timer> NewTimer();

}  // namespace quorin::runtime

#endif  // QUORIN_RUNTIME_TIMER_H_
