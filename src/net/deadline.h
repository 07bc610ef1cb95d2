// Deadlines of network waits, shared by the probe engine and the HTTP
// transports: bounding a blocking call (a name lookup) by a deadline and a
// stop request (RunUntil), sharing the deadline among a name's addresses,
// slicing waits so that a stop request is noticed, and the words for a wait
// that ran out or was stopped.
#ifndef QUORIN_NET_DEADLINE_H_
#define QUORIN_NET_DEADLINE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quorin::net::internal {

using Deadline = std::chrono::steady_clock::time_point;

// Runs `fn` on a helper thread and waits for its result until `deadline` or
// a stop request. The calls it bounds cannot be cancelled (the system
// resolvers), so the helper is then left to finish on
// its own and its result is dropped: nullopt.
template <class T, class Fn>
std::optional<T> RunUntil(Deadline deadline, std::stop_token stop, Fn fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fn]() mutable {
      T value = fn();
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->result = std::move(value);
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: an unbounded call beats no call at all.
    return fn();
  }
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait_until(lock, stop, deadline,
                        [&] { return shared->result.has_value(); });
  return std::move(shared->result);
}

inline constexpr const char* kTimeoutText = "i/o timeout";
inline constexpr const char* kCanceledText = "context canceled";

// A stop request ends every network wait within this time: waits are cut
// into slices no longer than this, with the stop token checked in between.
inline constexpr int kStopSliceMs = 50;

// The least time a connect to one of a name's addresses gets before the
// next address is tried (unless less is left of the whole).
inline constexpr std::chrono::milliseconds kMinAttempt{1000};

// The deadline of a connect to one address when `left` addresses, this one
// included, remain to be tried before `deadline`: an equal share of the time
// left, but at least kMinAttempt. So one address that never answers (a
// black-holed IPv6 route, say) cannot use up the time while the next would
// answer at once; the last address gets all that is left.
inline Deadline AttemptDeadline(Deadline deadline, size_t left) {
  const auto now = std::chrono::steady_clock::now();
  const auto remaining = deadline - now;
  if (left <= 1 || remaining <= remaining.zero()) return deadline;
  auto share = remaining / static_cast<int64_t>(left);
  if (share < kMinAttempt) {
    share = std::min<decltype(share)>(kMinAttempt, remaining);
  }
  return now + share;
}

// Milliseconds left until `deadline` for poll/select: 0 once it has passed,
// rounded up so a wait never ends just before it, capped to fit an int.
inline int RemainingMs(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1 << 30 ? 1 << 30 : static_cast<int>(left.count());
}

// The next slice of a wait until `deadline`: 0 once it has passed.
inline int SliceMs(Deadline deadline) {
  int ms = RemainingMs(deadline);
  return ms < kStopSliceMs ? ms : kStopSliceMs;
}

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_DEADLINE_H_
