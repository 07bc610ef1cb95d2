/*
 * Builds CivilTime on Windows by turning whole seconds into FILETIME ticks and converting them to
 * a UTC SYSTEMTIME. That is then converted to local time under the zone rules of its year, and the
 * offset is local ticks minus UTC ticks. Standard error goes as UTF-16 through WriteConsoleW when
 * it is a console, otherwise as raw bytes through WriteFile.
 */
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/localtime.h"

namespace quorin::internal {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

FILETIME toFileTime(int64_t ticks) {
  FILETIME ft;
  // Splits the 64-bit tick count into the two 32-bit halves FILETIME holds.
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

int64_t fromFileTime(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                              ft.dwLowDateTime);
}

// UTC `utc` as the current time zone shows it, with the daylight saving
// rules in force in that year.
bool toLocal(const SYSTEMTIME& utc, SYSTEMTIME* local) {
  TIME_ZONE_INFORMATION tzi{};
  if (GetTimeZoneInformationForYear(utc.wYear, nullptr, &tzi) &&
      SystemTimeToTzSpecificLocalTime(&tzi, &utc, local)) {
    return true;
  }
  // When the rules for that year cannot be had, the current zone rules are used for any year.
  return SystemTimeToTzSpecificLocalTime(nullptr, &utc, local) != 0;
}

}  // namespace

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  CivilTime c;
  c.Millisecond = static_cast<int>((ms - secs).count());
  // Ticks count 100 ns steps from 1601, so earlier instants go negative and keep the default
  // fields.
  const int64_t ticks = secs.count() * 10000000LL + kEpochDelta;
  if (ticks < 0) return c;
  const FILETIME utcFt = toFileTime(ticks);
  SYSTEMTIME utc{};
  if (!FileTimeToSystemTime(&utcFt, &utc)) return c;
  SYSTEMTIME local{};
  FILETIME localFt{};
  if (toLocal(utc, &local) && SystemTimeToFileTime(&local, &localFt)) {
    c.UTCOffsetSeconds =
        static_cast<int>((fromFileTime(localFt) - ticks) / 10000000LL);
  } else {
    // Without a conversion the fields show UTC and the offset stays zero, so the stamp ends in Z.
    local = utc;
  }
  c.Year = local.wYear;
  c.Month = local.wMonth;
  c.Day = local.wDay;
  c.Hour = local.wHour;
  c.Minute = local.wMinute;
  c.Second = local.wSecond;
  return c;
}

void WriteStandardError(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; redirected output stays UTF-8 bytes.
    const int n = MultiByteToWideChar(
        CP_UTF8, 0, data.data(), static_cast<int>(data.size()), nullptr, 0);
    if (n > 0) {
      std::wstring wide(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, data.data(),
                          static_cast<int>(data.size()), wide.data(), n);
      const wchar_t* p = wide.data();
      DWORD left = static_cast<DWORD>(wide.size());
      while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(h, p, left, &written, nullptr) || written == 0)
          break;
        p += written;
        left -= written;
      }
      return;
    }
  }
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk =
        data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) {
      return;
    }
    data.remove_prefix(written);
  }
}

}  // namespace quorin::internal
