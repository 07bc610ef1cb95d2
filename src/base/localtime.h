// The two operating-system services the logger needs: the local time with its
// offset from UTC, and the raw standard error stream. One implementation per
// platform (localtime_posix.cc, localtime_win32.cc). Internal to base.
#ifndef QUORIN_BASE_LOCALTIME_H_
#define QUORIN_BASE_LOCALTIME_H_

#include <chrono>
#include <string>
#include <string_view>

namespace quorin::internal {

// A moment as the local wall clock shows it.
struct CivilTime {
  int Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;       // cut, not rounded
  int UTCOffsetSeconds = 0;  // east of UTC; local = UTC + offset
};

// The local time at `t`, daylight saving time included.
CivilTime LocalCivilTime(std::chrono::system_clock::time_point t);

// YYYY-MM-DDTHH:MM:SS.mmm followed by "Z" for a zero offset, otherwise by
// +hh:mm or -hh:mm.
std::string FormatCivilTime(const CivilTime& c);

// Writes all of `data` to the process's standard error, best effort.
void WriteStandardError(std::string_view data);

}  // namespace quorin::internal

#endif  // QUORIN_BASE_LOCALTIME_H_
