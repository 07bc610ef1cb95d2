/*
 * Tests the log module. It checks FormatCivilTime on fixed fields, and LocalCivilTime against a
 * day-count inverse in whatever zone the host has. It also covers LogValueText quoting, record
 * layout with a fixed clock, one Write per record under eight threads, and setting and resetting
 * the default logger. On POSIX builds it adds fixed zones set through TZ and the default logger's
 * path to standard error; the Central European table runs only when the environment names CET.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/localtime.h"
#include "support/scoped_env.h"

#ifndef _WIN32
#include <time.h>
#include <unistd.h>
#endif

namespace quorin {
namespace {

using internal::CivilTime;
using internal::FormatCivilTime;
using internal::LocalCivilTime;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Builds a time point from milliseconds since the epoch, converted to the clock's own duration.
system_clock::time_point atMillis(int64_t ms) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(milliseconds(ms)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Shifts the year to start in March, so January and February count in the previous year and the
  // leap day falls last, needing no leap test.
  y -= m <= 2;
  // Every 400-year era repeats the calendar exactly; subtracting 399 makes the division floor for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: month index 0 is March, and (153*mi+2)/5 gives the days before a
  // month, e.g. mi 1, April, gives 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Day of the era: 365 per year, plus yoe/4 leap days, less the yoe/100 century years that skip
  // one.
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The epoch day comes to 719468 before the subtraction, so it maps to zero.
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch that the civil time stands for.
int64_t epochSeconds(const CivilTime& c) {
  // Inverse of LocalCivilTime: local fields become UTC seconds by subtracting the offset east of
  // UTC.
  return daysFromCivil(c.Year, c.Month, c.Day) * 86400 + c.Hour * 3600 +
         c.Minute * 60 + c.Second - c.UTCOffsetSeconds;
}

TEST(FormatCivilTimeTest, Table) {
  struct Case {
    CivilTime c;
    std::string want;
  };
  const Case cases[] = {
      {{2026, 12, 17, 11, 17, 28, 123, 0}, "2026-12-17T11:17:28.123Z"},
      {{2026, 12, 17, 11, 17, 28, 123, 3600}, "2026-12-17T11:17:28.123+01:00"},
      {{2026, 7, 1, 0, 0, 0, 0, 7200}, "2026-07-01T00:00:00.000+02:00"},
      {{2026, 1, 2, 3, 4, 5, 6, -18000}, "2026-01-02T03:04:05.006-05:00"},
      {{2026, 1, 2, 3, 4, 5, 60, 19800}, "2026-01-02T03:04:05.060+05:30"},
      {{2026, 1, 2, 3, 4, 5, 999, -12600}, "2026-01-02T03:04:05.999-03:30"},
      {{2026, 1, 2, 3, 4, 5, 0, 20700}, "2026-01-02T03:04:05.000+05:45"},
      {{2026, 1, 2, 3, 4, 5, 0, 50400}, "2026-01-02T03:04:05.000+14:00"},
      {{2026, 1, 2, 3, 4, 5, 0, -43200}, "2026-01-02T03:04:05.000-12:00"},
      {{999, 1, 1, 0, 0, 0, 0, 0}, "0999-01-01T00:00:00.000Z"},
  };
  // Cases cover zero, negative, half-hour and three-quarter-hour offsets, the widest offsets,
  // millisecond padding, and a three-digit year padded to four.
  for (const Case& c : cases) EXPECT_EQ(FormatCivilTime(c.c), c.want);
}

TEST(LocalCivilTimeTest, AgreesWithUtc) {
  // Whatever the host's zone: the local fields minus the offset give back the
  // instant, and the offset is whole minutes within the zones that exist.
  const int64_t instants[] = {
      0,
      1234567,
      1767225600000,  // 2026-01-01 (northern winter)
      1782864000123,  // 2026-07-01 (northern summer)
      1798675199999,  // 2026-12-31T23:59:59.999Z
      system_clock::to_time_t(system_clock::now()) * int64_t{1000},
  };
  // Dividing by 1000 truncates toward zero, which matches LocalCivilTime's floor only because
  // every instant listed is non-negative.
  for (int64_t ms : instants) {
    const CivilTime c = LocalCivilTime(atMillis(ms));
    EXPECT_EQ(epochSeconds(c), ms / 1000) << ms;
    EXPECT_EQ(c.Millisecond, ms % 1000) << ms;
    EXPECT_EQ(c.UTCOffsetSeconds % 60, 0) << ms;
    EXPECT_LE(std::abs(c.UTCOffsetSeconds), 14 * 3600) << ms;
  }
}

TEST(LogValueTextTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"0.60.0", "0.60.0"},
      {"C:\\tools\\frpc.exe", "C:\\tools\\frpc.exe"},  // backslash stays bare
      {"/usr/bin/frpc", "/usr/bin/frpc"},
      {"a:b,c;d'e", "a:b,c;d'e"},
      {"exit status 1", R"("exit status 1")"},
      {"a=b", R"("a=b")"},
      {"say\"hi\"", R"("say\"hi\"")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"tab\there", R"("tab\there")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // printable non-ASCII
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},  // Unicode white space
      {"a\xe3\x80\x80"
       "b",
       R"("a\u3000b")"},
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u200bb")"},  // non-printable
      {"a\xc2\x85"
       "b",
       R"("a\u0085b")"},
      {"a\xff"
       "b",
       R"("a\xffb")"},  // invalid UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"unknown \\ thing", R"("unknown \\ thing")"},
  };
  // Each case pins one rule of needsQuoting. A backslash alone leaves text bare, but once quoted
  // for another reason it is escaped.
  for (const auto& [in, want] : cases) EXPECT_EQ(LogValueText(in), want) << in;
}

// Records each Write call separately.
class CallWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    calls.emplace_back(data);
    return {};
  }
  std::vector<std::string> calls;
};

TEST(LoggerTest, RecordLayout) {
  const auto t = atMillis(1782864000123);
  const std::string time = FormatCivilTime(LocalCivilTime(t));
  CallWriter w;
  // The fixed clock makes every stamp equal to the one formatted above in the same zone.
  Logger log(&w, [t] { return t; });
  log.Info("frpc version detected", {{"version", "0.61.1"}});
  log.Warn("frpc exited", {{"err", Error("exit status 1")}});
  log.Info("frpc restart scheduled", {{"after", seconds(80)}, {"failures", 5}});
  log.Warn("restored previous frpc config after apply failure");
  log.Warn("status report failed",
           {{"err", Error("post status: 503 Service Unavailable")}});
  log.Info("x", {{"n", int64_t{-42}},
                 {"d", seconds(300)},
                 {"s", std::string()},
                 {"c", "plain"},
                 {"e", Error("boom")}});
  log.Info("", {{"d", seconds(3600)}});
  const std::vector<std::string> want = {
      "time=" + time +
          " level=INFO msg=\"frpc version detected\" version=0.61.1\n",
      "time=" + time +
          " level=WARN msg=\"frpc exited\" err=\"exit status 1\"\n",
      "time=" + time +
          " level=INFO msg=\"frpc restart scheduled\" after=1m20s failures=5\n",
      "time=" + time +
          " level=WARN msg=\"restored previous frpc config after apply "
          "failure\"\n",
      "time=" + time +
          " level=WARN msg=\"status report failed\" err=\"post status: 503 "
          "Service Unavailable\"\n",
      "time=" + time + " level=INFO msg=x n=-42 d=5m0s s=\"\" c=plain e=boom\n",
      "time=" + time + " level=INFO msg=\"\" d=1h0m0s\n",
  };
  // Each record arrives as its own Write call. An empty message and an empty string value both
  // show as two quote marks, and 80 seconds shows as 1m20s.
  EXPECT_EQ(w.calls, want);
}

TEST(LoggerTest, DefaultClockIsNow) {
  StringWriter w;
  Logger log(&w);
  const auto before = system_clock::now();
  log.Info("hello");
  const auto after = system_clock::now();
  const std::string& line = w.text();
  ASSERT_TRUE(line.starts_with("time=")) << line;
  const size_t sp = line.find(' ');
  ASSERT_NE(sp, std::string::npos);
  // Offset 5 skips "time=", and the stamp runs to the first space.
  const std::string time = line.substr(5, sp - 5);
  EXPECT_EQ(line.substr(sp), " level=INFO msg=hello\n");
  // The stamp lies between the two readings of the clock.
  const std::string lo = FormatCivilTime(LocalCivilTime(before));
  const std::string hi = FormatCivilTime(LocalCivilTime(after));
  // Because every field is zero-padded, string order of the first 23 characters, date to
  // milliseconds, is time order; the exact matches cover an offset that changed between readings.
  EXPECT_TRUE(time == lo || time == hi ||
              (time.substr(0, 23) >= lo.substr(0, 23) &&
               time.substr(0, 23) <= hi.substr(0, 23)))
      << time << " not in [" << lo << ", " << hi << "]";
}

TEST(LoggerTest, OneWritePerRecordUnderConcurrency) {
  CallWriter w;  // not thread-safe itself: the logger's lock protects it
  Logger log(&w, [] { return atMillis(0); });
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&log, i] {
      for (int j = 0; j < kRecords; ++j) {
        log.Warn("config poll/apply failed",
                 {{"err", Error("worker " + std::to_string(i))}, {"n", j}});
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every record must arrive as its own call: 8 threads times 200 records make 1600.
  ASSERT_EQ(w.calls.size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string& c : w.calls) {
    // The only line feed is the last character, so no record was split or joined with another.
    EXPECT_EQ(c.find('\n'), c.size() - 1) << c;
    EXPECT_NE(
        c.find(" level=WARN msg=\"config poll/apply failed\" err=\"worker "),
        std::string::npos)
        << c;
  }
}

TEST(DefaultLoggerTest, SetAndReset) {
  Logger* builtin = DefaultLogger();
  ASSERT_NE(builtin, nullptr);
  // Repeated calls return the same fallback.
  EXPECT_EQ(DefaultLogger(), builtin);
  StringWriter w;
  Logger mine(&w, [] { return atMillis(0); });
  SetDefaultLogger(&mine);
  EXPECT_EQ(DefaultLogger(), &mine);
  DefaultLogger()->Info("via default");
  EXPECT_NE(w.text().find(" msg=\"via default\"\n"), std::string::npos);
  SetDefaultLogger(nullptr);
  // Storing null brings back the built-in logger rather than leaving none.
  EXPECT_EQ(DefaultLogger(), builtin);
}

// Run by the base_test_cet test with the host zone set to Central European
// time (TZ on POSIX; Wine takes its Windows zone from TZ as well), so that the
// platform's own conversion, daylight saving time included, is checked on
// both builds.
TEST(LocalTimeZoneTest, CentralEuropean) {
  const char* zone = std::getenv("QUORIN_TEST_ZONE");
  // Skipped unless the environment names the zone this table was computed for.
  if (zone == nullptr || std::string(zone) != "CET") {
    GTEST_SKIP() << "runs only with QUORIN_TEST_ZONE=CET";
  }
  const std::pair<int64_t, std::string> cases[] = {
      {1767225600000, "2026-01-01T01:00:00.000+01:00"},
      {1782864000123, "2026-07-01T02:00:00.123+02:00"},
      {1797506248123, "2026-12-17T12:17:28.123+01:00"},
      // Summer time begins at 01:00 UTC on the last Sunday of March...
      {1774745999999, "2026-03-29T01:59:59.999+01:00"},
      {1774746000000, "2026-03-29T03:00:00.000+02:00"},
      // ...and ends at 01:00 UTC on the last Sunday of October.
      {1792889999000, "2026-10-25T02:59:59.000+02:00"},
      {1792890000000, "2026-10-25T02:00:00.000+01:00"},
  };
  // The switch cases take the last instant before and the first after each change. In autumn the
  // local hour from two o'clock repeats, told apart only by the offset.
  for (const auto& [ms, want] : cases) {
    EXPECT_EQ(FormatCivilTime(LocalCivilTime(atMillis(ms))), want) << ms;
  }
  StringWriter w;
  // The same instant as the summer case gives +02:00 in a full record.
  Logger log(&w, [] { return atMillis(1782864000123); });
  log.Info("frpc version detected", {{"version", "0.61.1"}});
  EXPECT_EQ(w.text(),
            "time=2026-07-01T02:00:00.123+02:00 level=INFO "
            "msg=\"frpc version detected\" version=0.61.1\n");
}

#ifndef _WIN32

// Sets TZ for one test and restores it afterwards; the C library reads it
// again after each change.
class ScopedTz {
 public:
  // tzset makes the C library read the new TZ before localtime_r next runs.
  explicit ScopedTz(const char* tz) : tz_("TZ", tz) { tzset(); }

 private:
  // Declared first, so that it runs after TZ is restored.
  struct Reread {
    ~Reread() { tzset(); }
  } reread_;
  test::ScopedEnv tz_;
};

TEST(LocalTimePosixTest, FixedZones) {
  struct Case {
    const char* tz;
    int64_t ms;
    std::string want;
  };
  // POSIX TZ strings give the offset west of UTC, so <+01>-1 is one hour east; each M rule names
  // the month, week and weekday of a switch.
  const Case cases[] = {
      {"UTC0", 1782864000123, "2026-07-01T00:00:00.123Z"},
      {"UTC0", 0, "1970-01-01T00:00:00.000Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
      {"UTC0", 1234567999, "1970-01-15T06:56:07.999Z"},  // cut, not rounded
      {"<+01>-1", 1782864000123, "2026-07-01T01:00:00.123+01:00"},
      {"<-05>5", 1782864000123, "2026-06-30T19:00:00.123-05:00"},
      {"IST-5:30", 1782864000500, "2026-07-01T05:30:00.500+05:30"},
      {"<-0330>3:30", 1782864000000, "2026-06-30T20:30:00.000-03:30"},
      // Central European time: standard time in winter, summer time in July.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1767225600000,
       "2026-01-01T01:00:00.000+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782864000000,
       "2026-07-01T02:00:00.000+02:00"},
      // US Eastern: -05:00 in winter, -04:00 in summer.
      {"EST5EDT,M3.2.0,M11.1.0", 1767225600000,
       "2025-12-31T19:00:00.000-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1782864000000,
       "2026-06-30T20:00:00.000-04:00"},
  };
  for (const Case& c : cases) {
    // A fresh ScopedTz per case restores TZ before the next case sets its own.
    ScopedTz tz(c.tz);
    // The -1 case checks flooring before the epoch, and 1234567999 checks that milliseconds are
    // cut.
    EXPECT_EQ(FormatCivilTime(LocalCivilTime(atMillis(c.ms))), c.want)
        << c.tz << " " << c.ms;
  }
}

TEST(LocalTimePosixTest, RecordInFixedZone) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  StringWriter w;
  // The same zone rule in December gives standard time, +01:00.
  Logger log(&w, [] { return atMillis(1797506248123); });  // 2026-12-17
  log.Warn("frpc exited", {{"err", Error("exit status 1")}});
  EXPECT_EQ(w.text(),
            "time=2026-12-17T12:17:28.123+01:00 level=WARN msg=\"frpc exited\" "
            "err=\"exit status 1\"\n");
}

TEST(LocalTimePosixTest, RecordInUtc) {
  ScopedTz tz("UTC0");
  StringWriter w;
  // A UTC zone gives offset zero and so a Z suffix; 5 seconds shows as 5s.
  Logger log(&w, [] { return atMillis(1797506248999); });
  log.Info("frpc restart scheduled", {{"after", seconds(5)}, {"failures", 1}});
  EXPECT_EQ(w.text(),
            "time=2026-12-17T11:17:28.999Z level=INFO msg=\"frpc restart "
            "scheduled\" after=5s failures=1\n");
}

TEST(DefaultLoggerTest, WritesToStandardError) {
  ScopedTz tz("UTC0");
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  // Flushing first keeps output still buffered for stderr out of the temporary file.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Points descriptor 2 at the temporary file, so the fallback logger's raw write lands there.
  ASSERT_EQ(dup2(fileno(tmp), STDERR_FILENO), STDERR_FILENO);
  DefaultLogger()->Warn("to stderr", {{"k", 1}});
  // Restores the saved stderr before reading, so failures print normally.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(tmp);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
  std::fclose(tmp);
  const std::string got(buf, n);
  EXPECT_TRUE(got.starts_with("time=")) << got;
  // The UTC zone set above puts Z right before the level.
  EXPECT_TRUE(got.ends_with("Z level=WARN msg=\"to stderr\" k=1\n")) << got;
}

#endif  // _WIN32

}  // namespace
}  // namespace quorin
