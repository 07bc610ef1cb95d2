/*
 * Fills CivilTime from localtime_r, falling back to UTC fields with a zero offset. Writes standard
 * error with write, retrying on interruption and carrying on after partial writes.
 */
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "base/localtime.h"

namespace quorin::internal {

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring keeps the millisecond in 0..999 before the epoch: -1 ms gives second -1 and
  // millisecond 999.
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  CivilTime c;
  c.Millisecond = static_cast<int>((ms - secs).count());
  if (localtime_r(&tt, &tm) == nullptr) {
    // Out of the C library's range: show UTC.
    if (gmtime_r(&tt, &tm) == nullptr) return c;
    tm.tm_gmtoff = 0;
  }
  c.Year = tm.tm_year + 1900;
  c.Month = tm.tm_mon + 1;
  c.Day = tm.tm_mday;
  c.Hour = tm.tm_hour;
  c.Minute = tm.tm_min;
  c.Second = tm.tm_sec;
  c.UTCOffsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

void WriteStandardError(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error ends the write and drops the rest.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quorin::internal
