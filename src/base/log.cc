/*
 * Formats and emits log records. Logger::emit builds a whole line from the clock's time, the
 * level, the message quoted if needed and each LogAttr. It then passes the line to the writer in
 * one Write under the logger's lock. LogAttr formats its value when built, so emit only has to
 * quote the keys. DefaultLogger returns the logger given to SetDefaultLogger, or else one that is
 * never freed and writes to standard error.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/localtime.h"
#include "base/text.h"

namespace quorin {
namespace {

// Standard error through the raw stream of the platform.
class StandardErrorWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    internal::WriteStandardError(data);
    return {};
  }
};

std::atomic<Logger*> defaultLogger{nullptr};

// ASCII bytes are judged directly. Any other byte starts a UTF-8 decode, and the result is quoted
// when invalid, white space or not printable. The index then advances by the rune's size, so each
// multibyte character is judged once.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.Valid || IsSpace(d.Rune) || !IsPrint(d.Rune)) return true;
    i += d.Size;
  }
  return false;
}

}  // namespace

namespace internal {

std::string FormatCivilTime(const CivilTime& c) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second,
                        c.Millisecond);
  // A negative snprintf result yields an empty string rather than a bad length.
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (c.UTCOffsetSeconds == 0) {
    out.push_back('Z');
    return out;
  }
  const int abs = std::abs(c.UTCOffsetSeconds);
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d",
                    c.UTCOffsetSeconds < 0 ? '-' : '+', abs / 3600,
                    abs % 3600 / 60);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace internal

std::string LogValueText(std::string_view s) {
  return needsQuoting(s) ? Quote(s) : std::string(s);
}

LogAttr::LogAttr(std::string_view key, std::string_view text)
    : key_(key), value_(LogValueText(text)) {}
// A null pointer is logged as empty text, which shows as two quote marks.
LogAttr::LogAttr(std::string_view key, const char* text)
    : LogAttr(key, std::string_view(text != nullptr ? text : "")) {}
LogAttr::LogAttr(std::string_view key, const std::string& text)
    : LogAttr(key, std::string_view(text)) {}
LogAttr::LogAttr(std::string_view key, const Error& err)
    : LogAttr(key, std::string_view(err.text())) {}
LogAttr::LogAttr(std::string_view key, int64_t n)
    : key_(key), value_(std::to_string(n)) {}
LogAttr::LogAttr(std::string_view key, std::chrono::seconds d)
    : key_(key), value_(FormatDuration(d)) {}

Logger::Logger(Writer* out, Clock clock)
    : out_(out), clock_(std::move(clock)) {}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  emit("INFO", msg, attrs);
}

void Logger::Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  emit("WARN", msg, attrs);
}

void Logger::emit(std::string_view level, std::string_view msg,
                 std::initializer_list<LogAttr> attrs) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string line = "time=";
  line += internal::FormatCivilTime(internal::LocalCivilTime(now));
  line += " level=";
  line += level;
  line += " msg=";
  line += LogValueText(msg);
  for (const LogAttr& a : attrs) {
    line.push_back(' ');
    line += LogValueText(a.key());
    line.push_back('=');
    line += a.value();
  }
  line.push_back('\n');
  // The line is complete before the lock is taken, so only the write is serialised and records
  // never interleave.
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ != nullptr) (void)out_->Write(line);
}

Logger* DefaultLogger() {
  // Acquire pairs with the release in SetDefaultLogger; a stored null falls through to the
  // fallback.
  if (Logger* l = defaultLogger.load(std::memory_order_acquire)) return l;
  // Never destroyed, so records written during exit still have a home.
  static Logger* const fallback = new Logger(new StandardErrorWriter);
  return fallback;
}

void SetDefaultLogger(Logger* logger) {
  defaultLogger.store(logger, std::memory_order_release);
}

}  // namespace quorin
