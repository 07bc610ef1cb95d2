#include "frpc/version.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/fake_frpc.h"

#ifdef QUORIN_HAVE_RE2
#include <re2/re2.h>
#endif

namespace quorin::frpc {
namespace {

TEST(ParseVersionOutput, Examples) {
  const struct {
    std::string out, want;
  } cases[] = {
      {"0.61.1", "0.61.1"},
      {"0.61.1\n", "0.61.1"},
      {"frpc version v0.58.0-rc.1", "0.58.0-rc.1"},
      {"V1.2.3", "1.2.3"},
      {"1.2.3.4", "1.2.3"},
      {"v1.2.3beta", "1.2.3"},
      {"tool\tv1.2.3", "1.2.3"},
      {"1.2.3+build.5_x", "1.2.3+build.5_x"},
      {"1.2.3-", "1.2.3"},
      {"1.2.3-!", "1.2.3"},
      {"vv1.2.3", "v1.2.3"},  // no match; the dot rule removes one 'v'
      {"x 1.2 3.4.5", "3.4.5"},
      {"abc 10.20.30 1.2.3", "10.20.30"},
      // Pattern misses, dot rule applies.
      {"abc1.2.3", "abc1.2.3"},
      {"v1.2-rc.3", "1.2-rc.3"},
      {"version:1.2.3", "ersion:1.2.3"},
      {"V1.2-rc.3", "V1.2-rc.3"},  // only a lower-case v is removed
      {"a.b.c", "a.b.c"},
      {"x\t1.2", ""},  // one dot: nothing
      // Nothing.
      {"", ""},
      {" \n\t\r\n ", ""},
      {"release 2024.1", ""},
      {"v1.2", ""},
      {"frp client", ""},
      {"a. b. c", ""},
      // Search goes on past lines without a version.
      {"frp client\n0.52.3", "0.52.3"},
      {"frp client\r\n0.52.3\r\n", "0.52.3"},
      {"\n\n  \nnothing here\n  v0.52.3  \n0.1.1", "0.52.3"},
      {"first 1.2.3\nsecond 4.5.6", "1.2.3"},
      {"a b.c.d\nx.y.z", "x.y.z"},
      // Unicode white space is trimmed from lines but is no \s for the
      // expression.
      {"\u00a0v1.2.3\u00a0", "1.2.3"},
      {"x\u00a01.2.3", "x\u00a01.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVersionOutput(c.out), c.want) << Quote(c.out);
  }
}

TEST(ParseVersionOutput, CrLfSameAsLf) {
  const std::string lf = "frp client\nbuild info\nv0.61.1-x\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ParseVersionOutput(crlf), ParseVersionOutput(lf));
  EXPECT_EQ(ParseVersionOutput(crlf), "0.61.1-x");
}

struct MatchCase {
  std::string line;
  bool found;
  std::string group;
};

const std::vector<MatchCase>& matchTable() {
  static const std::vector<MatchCase> t = {
      {"", false, ""},
      {"1.2.3", true, "1.2.3"},
      {"v1.2.3", true, "1.2.3"},
      {"V01.002.3", true, "01.002.3"},
      {" 1.2.3", true, "1.2.3"},
      {"\v1.2.3", false, ""},  // \v is not \s
      {"\f1.2.3", true, "1.2.3"},
      {"a1.2.3 1.2.4", true, "1.2.4"},
      {"1.2.3-rc.1+b", true, "1.2.3-rc.1"},
      {"1.2.3-\xC5\xBF" "x", true, "1.2.3-\xC5\xBF" "x"},  // U+017F folds to s
      {"1.2.3-\xE2\x84\xAA", true, "1.2.3-\xE2\x84\xAA"},  // KELVIN SIGN
      {"1.2.3-\xC3\xA9", true, "1.2.3"},
      {"1.2.3-\xC5", true, "1.2.3"},
      {"1.2.3-a\xE2\x84", true, "1.2.3-a"},
      {"1..2.3 4.5.6", true, "4.5.6"},
      {"v 1.2.3", true, "1.2.3"},
      {"vv 1.2.3", true, "1.2.3"},
      {"  v1.2.3", true, "1.2.3"},
      {"1.2.", false, ""},
      {"\xff 1.2.3", true, "1.2.3"},
  };
  return t;
}

TEST(MatchVersionPattern, Table) {
  for (const MatchCase& c : matchTable()) {
    const internal::VersionMatch m = internal::matchVersionPattern(c.line);
    EXPECT_EQ(m.Found, c.found) << Quote(c.line);
    EXPECT_EQ(std::string(m.Group), c.group) << Quote(c.line);
  }
}

#ifdef QUORIN_HAVE_RE2
// The expression as frpc output is matched against, per line.
constexpr const char* kVersionPattern =
    R"((?i)(?:^|\s)v?(\d+\.\d+\.\d+(?:[-+][\w.]+)?))";

const RE2& oracle() {
  static const RE2* re = new RE2(kVersionPattern);
  return *re;
}

void expectAgrees(const std::string& line) {
  std::string group;
  const bool want = RE2::PartialMatch(line, oracle(), &group);
  const internal::VersionMatch m = internal::matchVersionPattern(line);
  ASSERT_EQ(m.Found, want) << Quote(line);
  if (want) {
    ASSERT_EQ(std::string(m.Group), group) << Quote(line);
  }
}

TEST(MatchVersionPattern, AgreesWithRE2) {
  ASSERT_TRUE(oracle().ok()) << oracle().error();
  for (const MatchCase& c : matchTable()) expectAgrees(c.line);

  // Lines built from pieces that meet the expression's edges: digit runs,
  // dots, the optional v, the tail separators and word characters, all kinds
  // of white space, the two non-ASCII letters that fold into \w, other
  // non-ASCII and invalid bytes.
  static const std::vector<std::string> kPieces = {
      "1", "23", "0", ".", ".", "..", "v", "V", "-", "+", "_", "a", "Z",
      "rc", " ", " ", "\t", "\n", "\r", "\f", "\v", "\xC5\xBF",
      "\xE2\x84\xAA", "\xC3\xA9", "\xC5", "\xFF", "1.2.3", "v1.2.3", "1.2",
      ":", "/", "\u00a0"};
  std::mt19937 rng(12345);
  auto pick = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  int found = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line;
    const size_t n = pick(0, 14);
    for (size_t k = 0; k < n; ++k) line += kPieces[pick(0, kPieces.size() - 1)];
    expectAgrees(line);
    if (HasFatalFailure()) return;
    found += internal::matchVersionPattern(line).Found ? 1 : 0;
  }
  EXPECT_GT(found, 10000);  // the comparison must see plenty of matches
}

TEST(ParseVersionOutput, AgreesWithRE2BasedReading) {
  // The whole reading with RE2 in place of the hand-written matcher.
  auto reference = [](std::string_view out) -> std::string {
    std::string_view rest = TrimSpace(out);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
      if (line.empty()) continue;
      std::string group;
      if (RE2::PartialMatch(line, oracle(), &group)) return group;
      if (std::count(line.begin(), line.end(), '.') >= 2 &&
          line.find(' ') == std::string_view::npos) {
        if (line.starts_with('v')) line.remove_prefix(1);
        return std::string(line);
      }
    }
    return "";
  };
  static const std::vector<std::string> kPieces = {
      "1", "2.", "3", ".", "v", "V", "-rc", "+b", " ", "\t", "\n", "\r\n",
      "\u00a0", "\u3000", "frpc", "version", "x.y"};
  std::mt19937 rng(99);
  for (int i = 0; i < 50000; ++i) {
    std::string out;
    const size_t n = std::uniform_int_distribution<size_t>(0, 16)(rng);
    for (size_t k = 0; k < n; ++k) {
      out += kPieces[std::uniform_int_distribution<size_t>(
          0, kPieces.size() - 1)(rng)];
    }
    ASSERT_EQ(ParseVersionOutput(out), reference(out)) << Quote(out);
  }
}
#endif

using namespace std::chrono_literals;

class ProbeTest : public test::FakeFrpcTest {};

TEST_F(ProbeTest, VersionFromOutputOrEmpty) {
  struct Case {
    const char* control;
    const char* want;
    std::chrono::milliseconds limit = kProbeLimit;
  } cases[] = {
      {"", "0.70.0"},
      {"version.output=frp client\\r\\nfrpc version v0.58.0-rc.1\\r\\n\n",
       "0.58.0-rc.1"},
      {"version.output=no version here\\n\n", ""},
      // A version on a failed run does not count.
      {"version.exit=3\n", ""},
      {"version.delay_ms=forever\n", "", 300ms},
  };
  for (const Case& c : cases) {
    Control(c.control);
    EXPECT_EQ(ProbeVersion(frpc_, c.limit), c.want) << c.control;
  }
}

TEST_F(ProbeTest, MissingProgramGivesEmptyVersion) {
  EXPECT_EQ(ProbeVersion(Path("no-such-frpc")), "");
}

}  // namespace
}  // namespace quorin::frpc
