#include "runtime/status_file.h"

#include <cstdio>
#include <thread>

#include "datadir/datadir.h"
#include "platform/fs.h"

namespace quorin::runtime {

namespace {

constexpr unsigned kFileMode = 0600;

// Far more than an agent with thousands of tunnels writes, and still a bound
// on what `status` reads into memory.
constexpr size_t kMaxFileSize = 16 << 20;

// Reads exactly `n` decimal digits of `s` at `*pos`. Digit by digit:
// from_chars would also take a minus sign ("-1" for an hour).
std::optional<int> digits(std::string_view s, size_t* pos, size_t n) {
  if (*pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (char c : s.substr(*pos, n)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  return v;
}

bool expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

Status WriteStatusFile(const std::string& dir, const StatusFile& s) {
  const std::string path = fs::JoinPath(dir, datadir::kStatusFile);
  const std::string tmp = path + ".tmp";
  if (Status st = fs::WriteFile(tmp, json::Encode(s) + "\n", kFileMode,
                                fs::Durability::kLater);
      !st) {
    return st;
  }
  // On Windows a reader that has the file open (`status`, a test) refuses
  // the rename for that moment: try again a few times before giving up.
  Status renamed = fs::Rename(tmp, path);
  for (int i = 0; i < 5 && !renamed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    renamed = fs::Rename(tmp, path);
  }
  return renamed;
}

Result<StatusFile> ReadStatusFile(const std::string& dir) {
  const std::string path = fs::JoinPath(dir, datadir::kStatusFile);
  auto data = fs::ReadFile(path, kMaxFileSize, "status file");
  if (!data) return Fail(data.error());
  StatusFile s;
  if (Status st = json::Decode(*data, s); !st) {
    return Fail(Error::Prefix("read " + path + ": ", st.error()));
  }
  return s;
}

std::string FormatUTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd(days);
  const hh_mm_ss hms(secs - days);
  char buf[32];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseUTC(
    std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  auto y = digits(s, &pos, 4);
  if (!y || !expect(s, &pos, '-')) return std::nullopt;
  auto mo = digits(s, &pos, 2);
  if (!mo || !expect(s, &pos, '-')) return std::nullopt;
  auto d = digits(s, &pos, 2);
  if (!d || !expect(s, &pos, 'T')) return std::nullopt;
  auto h = digits(s, &pos, 2);
  if (!h || !expect(s, &pos, ':')) return std::nullopt;
  auto mi = digits(s, &pos, 2);
  if (!mi || !expect(s, &pos, ':')) return std::nullopt;
  auto se = digits(s, &pos, 2);
  if (!se || !expect(s, &pos, 'Z') || pos != s.size()) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  const sys_seconds t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se);
  // system_clock may count nanoseconds, which span only about 292 years
  // either side of 1970: a year beyond would overflow in the conversion.
  if (t < time_point_cast<seconds>(system_clock::time_point::min()) ||
      t > time_point_cast<seconds>(system_clock::time_point::max())) {
    return std::nullopt;
  }
  return t;
}

}  // namespace quorin::runtime
