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
    status_.CurrentState = State::kStartPending;
    status_.Checkpoint = 1;
    status_.WaitHint = kStartWaitHint;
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
    if (!wake_.wait(lock, quit, [this] { return pending(status_.CurrentState); })) {
      return;
    }
    // A new pending state (or one made anew) counts from its own report.
    const uint32_t seen = status_.Checkpoint;
    const State state = status_.CurrentState;
    wake_.wait_for(lock, quit, tick, [&] {
      return status_.CurrentState != state || status_.Checkpoint != seen;
    });
    if (quit.stop_requested()) return;
    if (status_.CurrentState == state && status_.Checkpoint == seen) {
      ++status_.Checkpoint;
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
  if (status_.CurrentState != State::kStartPending) return;
  status_ = Status{};
  status_.CurrentState = State::kRunning;
  status_.AcceptsStop = true;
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
        if (status_.CurrentState == State::kStopPending ||
            status_.CurrentState == State::kStopped) {
          return true;  // already on its way
        }
        status_ = Status{};
        status_.CurrentState = State::kStopPending;
        status_.Checkpoint = 1;
        status_.WaitHint = kStopWaitHint;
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
      if (status_.CurrentState != State::kStopped) reportLocked();
      return true;
    }
    case Control::kOther:
      break;
  }
  return false;
}

void Session::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending(status_.CurrentState)) return;
  ++status_.Checkpoint;
  reportLocked();
}

void Session::Stopped(const Outcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_.CurrentState == State::kStopped) return;
  }
  // The ticker goes first, so that nothing follows STOPPED; after it the
  // process may end at any moment.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  // Before STOPPED, for the same reason.
  if (outcome.Code != 0) manager_.ReportError(outcome.Code, outcome.Message);
  std::lock_guard<std::mutex> lock(mu_);
  status_ = Status{};
  status_.CurrentState = State::kStopped;
  status_.ExitCode = outcome.Code;
  reportLocked();
}

}  // namespace quorin::service
