// WaitFor: polling with a bound.
#include "support/wait.h"

#include <thread>

namespace quorin::test {

bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds bound) {
  // The deadline is fixed once on the steady clock, so changes to the wall clock cannot shorten or
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // `done` runs before each deadline check, so a condition that already holds returns true even
    // with a zero bound.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorin::test
