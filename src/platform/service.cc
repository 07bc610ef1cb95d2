// The status reports of a service, the same on every system; only Serve and
// the manager's calls are the system's.
#include "platform/service.h"

#include <utility>

namespace quorin::service {

namespace {

bool pending(State s) {
  return s == State::kStartPending || s == State::kStopPending;
}

}  // namespace

Session::Session(Manager& manager, std::stop_source stop,
                 std::chrono::milliseconds tick)
    : manager_(manager), stop_(std::move(stop)) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.state = State::kStartPending;
    status_.checkpoint = 1;
    status_.wait_hint = kStartWaitHint;
    reportLocked();
  }
  if (tick.count() > 0) {
    ticker_ = std::jthread(
        [this, tick](std::stop_token quit) { tickerLoop(quit, tick); });
  }
}

void Session::tickerLoop(std::stop_token quit, std::chrono::milliseconds tick) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit.stop_requested()) {
    // Asleep while nothing is pending, so a running service costs nothing.
    if (!wake_.wait(lock, quit, [this] { return pending(status_.state); })) {
      return;
    }
    // A new pending state (or one made anew) counts from its own report.
    const uint32_t seen = status_.checkpoint;
    const State state = status_.state;
    wake_.wait_for(lock, quit, tick, [&] {
      return status_.state != state || status_.checkpoint != seen;
    });
    if (quit.stop_requested()) return;
    if (status_.state == state && status_.checkpoint == seen) {
      ++status_.checkpoint;
      reportLocked();
    }
  }
}

Session::~Session() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
}

void Session::reportLocked() { manager_.SetStatus(status_); }

void Session::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_.state != State::kStartPending) return;
  status_ = Status{};
  status_.state = State::kRunning;
  status_.accepts_stop = true;
  reportLocked();
  wake_.notify_all();
}

bool Session::Handle(Control control) {
  switch (control) {
    case Control::kStop:
    case Control::kPreshutdown:
    case Control::kShutdown: {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (status_.state == State::kStopPending ||
            status_.state == State::kStopped) {
          return true;  // already on its way
        }
        status_ = Status{};
        status_.state = State::kStopPending;
        status_.checkpoint = 1;
        status_.wait_hint = kStopWaitHint;
        reportLocked();
        wake_.notify_all();
      }
      // After the report and outside the lock: the stop callbacks cut
      // in-flight work short, which may take a moment, and one of them could
      // come back here.
      stop_.request_stop();
      return true;
    }
    case Control::kInterrogate: {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_.state != State::kStopped) reportLocked();
      return true;
    }
    case Control::kOther:
      break;
  }
  return false;
}

void Session::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending(status_.state)) return;
  ++status_.checkpoint;
  reportLocked();
}

void Session::Stopped(const Outcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_.state == State::kStopped) return;
  }
  // The ticker goes first, so that nothing follows STOPPED; after it the
  // process may end at any moment.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  // Before STOPPED, for the same reason.
  if (outcome.code != 0) manager_.ReportError(outcome.code, outcome.message);
  std::lock_guard<std::mutex> lock(mu_);
  status_ = Status{};
  status_.state = State::kStopped;
  status_.exit_code = outcome.code;
  reportLocked();
}

}  // namespace quorin::service
