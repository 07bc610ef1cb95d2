// A Writer that collects what any thread writes to it: log records of the
// service loop and of the supervisor's watchers, a child's output.
#ifndef QUORIN_TESTS_SUPPORT_LOCKED_WRITER_H_
#define QUORIN_TESTS_SUPPORT_LOCKED_WRITER_H_

#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace quorin::test {

class LockedWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  // Everything written so far.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_LOCKED_WRITER_H_
