// A stand-in for the service manager that records what a service::Session
// tells it, for the tests of the service glue and of `run` as a service.
#ifndef QUORIN_TESTS_SUPPORT_SERVICE_MANAGER_H_
#define QUORIN_TESTS_SUPPORT_SERVICE_MANAGER_H_

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"
#include "support/wait.h"

namespace quorin::test {

class FakeServiceManager : public service::Manager {
 public:
  // A status report, or (is_error) an event-log record.
  struct Event {
    bool is_error = false;
    service::Status status;
    uint32_t id = 0;
    std::string message;

    bool operator==(const Event&) const = default;
  };

  void SetStatus(const service::Status& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({false, s, 0, ""});
  }
  void ReportError(uint32_t id, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({true, {}, id, std::string(message)});
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<service::Status> statuses() {
    std::vector<service::Status> out;
    for (const Event& e : events()) {
      if (!e.is_error) out.push_back(e.status);
    }
    return out;
  }
  size_t count() { return events().size(); }

  // Waits until a report satisfies `pred`; false after the wait's bound.
  template <class Pred>
  bool WaitForStatus(Pred pred) {
    return WaitFor([&] {
      for (const service::Status& s : statuses()) {
        if (pred(s)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// The reports of the four states as Session makes them.
inline service::Status StartPending(uint32_t checkpoint) {
  return {service::State::kStartPending, false, 0, checkpoint,
          service::kStartWaitHint};
}
inline service::Status Running() {
  return {service::State::kRunning, true, 0, 0, std::chrono::milliseconds(0)};
}
inline service::Status StopPending(uint32_t checkpoint) {
  return {service::State::kStopPending, false, 0, checkpoint,
          service::kStopWaitHint};
}
inline service::Status Stopped(uint32_t code) {
  return {service::State::kStopped, false, code, 0,
          std::chrono::milliseconds(0)};
}

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SERVICE_MANAGER_H_
