// The real poll timer: a deadline on steady_clock and a wait that a stop
// request cuts short.
#include "runtime/timer.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorin::runtime {
namespace {

using Clock = std::chrono::steady_clock;

class SteadyTimer : public Timer {
 public:
  void Reset(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = Clock::now() + d;
  }

  bool Wait(std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stop.stop_requested()) return false;
      if (deadline_ && Clock::now() >= *deadline_) {
        deadline_.reset();
        return true;
      }
      // Nothing else signals cv_: the wait ends at the deadline or on a stop
      // request, which condition_variable_any turns into a wake-up.
      if (deadline_) {
        cv_.wait_until(lock, stop, *deadline_, [] { return false; });
      } else {
        cv_.wait(lock, stop, [] { return false; });
      }
    }
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_.reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

std::unique_ptr<Timer> NewTimer() { return std::make_unique<SteadyTimer>(); }

}  // namespace quorin::runtime
