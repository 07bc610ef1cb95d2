// Structured logger: one line of key=value pairs per record,
//   time=2026-12-17T11:17:28.123+01:00 level=WARN msg="frpc exited" err="exit status 1"
// Records are serialised by the logger's own lock; level Info and above.
#ifndef QUORIN_BASE_LOG_H_
#define QUORIN_BASE_LOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace quorin {

// One attribute of a record. Texts and errors are quoted when they need it;
// integers and durations never do.
class LogAttr {
 public:
  LogAttr(std::string_view key, std::string_view text);
  LogAttr(std::string_view key, const char* text);
  LogAttr(std::string_view key, const std::string& text);
  LogAttr(std::string_view key, const Error& err);
  LogAttr(std::string_view key, int64_t n);
  LogAttr(std::string_view key, int n) : LogAttr(key, static_cast<int64_t>(n)) {}
  LogAttr(std::string_view key, std::chrono::seconds d);

  std::string_view key() const { return key_; }
  const std::string& value() const { return value_; }  // already formatted

 private:
  std::string_view key_;
  std::string value_;
};

class Logger {
 public:
  // The clock is for tests; by default the record time is the local time now.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(Writer* out, Clock clock = nullptr);

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

 private:
  void emit(std::string_view level, std::string_view msg,
           std::initializer_list<LogAttr> attrs);

  Writer* out_;
  Clock clock_;
  std::mutex mu_;
};

// The process-wide default logger. Before SetDefaultLogger it writes to
// standard error.
Logger* DefaultLogger();
void SetDefaultLogger(Logger* logger);

// A text value as the logger writes it: bare, or quoted when it is empty or
// holds a space, '=', '"', a control, white-space or non-printable character,
// or invalid UTF-8.
std::string LogValueText(std::string_view s);

}  // namespace quorin

#endif  // QUORIN_BASE_LOG_H_
