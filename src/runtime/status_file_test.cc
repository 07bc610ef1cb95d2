/*
 * Tests status.json and the UTC time text it carries. The file tests write into a temporary
 * directory and read back, checking that a second write replaces the first, that no .tmp file is
 * left, and that missing and undecodable files give different errors. The time tests check that
 * FormatUTC drops fractions of a second and that ParseUTC takes only that exact form, with real
 * dates and times.
 */
#include "runtime/status_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/json.h"
#include "support/temp_dir.h"

namespace quorin::runtime {
namespace {

using namespace std::chrono;

TEST(StatusFileTest, RoundTrip) {
  test::TempDir tmp;
  StatusFile s;
  s.Pid = 4242;
  s.StartedAt = "2026-12-17T23:40:01Z";
  s.UpdatedAt = "2026-12-17T23:45:02Z";
  s.PollIntervalSeconds = 30;
  s.ConfigVersion = 3;
  s.ApplyState = "failed";
  s.LastError = "frpc verify: exit status 1";
  s.Frpc = {true, "0.70.0", "not logged in", "dial tcp: refused"};
  s.Tunnels = {{"t1", "Shop", "shop.example.test", "127.0.0.1:8080", true, true,
                kTunnelOffline, "conflict\n\x1b[2J", false,
                "127.0.0.1:8080: connection refused"},
               {"t2", "b.example.test", "b.example.test", "[::1]:80", false,
                false, kTunnelDisabled, "", false, ""}};
  ASSERT_TRUE(WriteStatusFile(tmp.path(), s));
  // A second write replaces the first.
  s.UpdatedAt = "2026-12-17T23:46:02Z";
  ASSERT_TRUE(WriteStatusFile(tmp.path(), s));

  auto got = ReadStatusFile(tmp.path());
  ASSERT_TRUE(got) << got.error().text();
  // Comparing the two encodings checks every field at once, including the second tunnel's empty
  // Reason and LocalMessage, which kOmitEmpty leaves out of the file.
  EXPECT_EQ(json::Encode(*got), json::Encode(s));
  EXPECT_EQ(got->UpdatedAt, "2026-12-17T23:46:02Z");
  // After the rename the temporary file is gone, so it cannot be opened.
  std::ifstream tmp_file(tmp.Join("status.json.tmp"));
  EXPECT_FALSE(tmp_file.is_open());
}

TEST(StatusFileTest, ReadErrors) {
  test::TempDir tmp;
  auto missing = ReadStatusFile(tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));

  // A string where pid needs an integer: the file exists but does not decode, so the error gets
  // the path prefix and not kNotExist.
  std::ofstream(tmp.Join("status.json")) << "{\"pid\": \"x\"}";
  auto bad = ReadStatusFile(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrorKind::kNotExist));
  EXPECT_TRUE(
      bad.error().text().starts_with("read " + tmp.Join("status.json") + ": "))
      << bad.error().text();
}

TEST(UTCTest, FormatAndParseAgree) {
  const sys_seconds t = sys_days(2026y / 12 / 17) + 23h + 40min + 1s;
  // 999 milliseconds past 23:40:01 still prints :01, because FormatUTC floors to whole seconds.
  EXPECT_EQ(FormatUTC(t + 999ms), "2026-12-17T23:40:01Z");
  EXPECT_EQ(ParseUTC("2026-12-17T23:40:01Z"), t);
  // 2024 is a leap year, so February 29 passes ymd.ok(), while the 2025 date below does not.
  EXPECT_EQ(ParseUTC("2024-02-29T00:00:00Z"), sys_days(2024y / 2 / 29));
}

TEST(UTCTest, ParseRefusesEverythingElse) {
  for (const char* bad : {
           "",
           "2026-12-17T23:40:01",        // no zone
           "2026-12-17T23:40:01+00:00",  // another zone form
           "2026-12-17 23:40:01Z",
           "2026-12-17T23:40:01.5Z",
           "2026-12-17T23:40:01Zx",
           "2026-12-17t23:40:01Z",
           "2026-1-17T23:40:01Z",
           "-026-12-17T23:40:01Z",  // signs are no digits
           "2026-12-17T-1:40:01Z",
           "2026-12-17T23:-4:01Z",
           "2026-12-17T+3:40:01Z",
           "2026-13-17T23:40:01Z",
           "2026-00-17T23:40:01Z",
           "2025-02-29T23:40:01Z",
           "2026-12-32T23:40:01Z",
           "2026-12-17T24:00:00Z",
           "2026-12-17T23:60:01Z",
           "2026-12-17T23:40:60Z",
           // Beyond a nanosecond system_clock (libstdc++'s), both ways.
           "0001-01-01T00:00:00Z",
           "9999-12-31T23:59:59Z",
       }) {
    EXPECT_FALSE(ParseUTC(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorin::runtime
