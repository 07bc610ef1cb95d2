// Waiting in tests for something another thread or process brings about.
// The bound only keeps a broken test from hanging: it is generous, and no
// test depends on how long a wait took.
#ifndef QUORIN_TESTS_SUPPORT_WAIT_H_
#define QUORIN_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace quorin::test {

inline constexpr std::chrono::milliseconds kWaitBound =
    std::chrono::seconds(30);

// Polls `done` until it holds; false once `bound` has passed without that.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds bound = kWaitBound);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_WAIT_H_
