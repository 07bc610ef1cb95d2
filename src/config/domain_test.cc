#include "config/domain.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

#ifdef QUORIN_HAVE_RE2
#include <re2/re2.h>
#endif

namespace quorin::config {
namespace {

// The expression the hand-written matcher stands for, as the control plane
// documents it.
constexpr const char* kDomainPattern =
    R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$)";

#ifdef QUORIN_HAVE_RE2
const RE2& oracle() {
  static const RE2* re = new RE2(kDomainPattern);
  return *re;
}
bool oracleMatch(std::string_view s) { return RE2::PartialMatch(s, oracle()); }
#endif

void expectAgreesWithOracle(std::string_view s) {
#ifdef QUORIN_HAVE_RE2
  ASSERT_EQ(MatchDomainPattern(s), oracleMatch(s))
      << "input " << Quote(s) << " (" << s.size() << " bytes)";
#else
  (void)s;
#endif
}

std::string rep(char c, size_t n) { return std::string(n, c); }

// Joins texts by appending. GCC 12 at -O3 warns falsely (-Wrestrict) on
// "text" + a std::string temporary, which inserts at the front.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

[[maybe_unused]] std::string toUpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

struct Case {
  std::string in;
  bool match;
};

TEST(MatchDomainPattern, Table) {
  const std::vector<Case> cases = {
      {"", false},
      {"a", true},
      {"0", true},
      {"-", false},
      {".", false},
      {"a.b", true},
      {"example.test", true},
      {"shop.example.test", true},
      {"10.0.0.1", true},
      {"123", true},
      {"a-b", true},
      {"a--b", true},
      {"xn--bcher-kva.test", true},
      {"-a", false},
      {"a-", false},
      {"a.-b", false},
      {"a.b-", false},
      {"a-.b", false},
      {".a", false},
      {"a.", false},
      {"a..b", false},
      {"a_b", false},
      {"A", false},
      {"Example.test", false},
      {"a b", false},
      {" a", false},
      {"a\n", false},
      {"a\nb", false},
      {"\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {rep('a', 63), true},
      {rep('a', 64), false},
      {cat({rep('a', 63), ".", rep('b', 63)}), true},
      {cat({rep('a', 63), ".", rep('b', 64)}), false},
      {cat({"a", rep('-', 61), "b"}), true},
      {cat({"a", rep('-', 62), "b"}), false},
      {cat({"a", rep('-', 61)}), false},
      // The pattern itself has no length limit beyond the labels.
      {[] {
         std::string d;
         for (int i = 0; i < 10; ++i) d += rep('a', 63) + ".";
         return d + "z";
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(MatchDomainPattern(c.in), c.match);
    expectAgreesWithOracle(c.in);
  }
}

TEST(IsValidDomain, TrimLowerAndLengthLimit) {
  std::string d253;
  while (d253.size() + 64 < 253) d253 += rep('a', 63) + ".";
  d253 += rep('b', 253 - d253.size());
  ASSERT_EQ(d253.size(), 253u);

  const std::vector<Case> cases = {
      {"Shop.Example.TEST", true},
      {"  shop.example.test\t\r\n", true},
      {"\u00a0shop.example.test\u3000", true},
      {"\u212Aey.test", true},  // KELVIN SIGN lower-cases to ASCII k
      {"", false},
      {" \t ", false},
      {"shop.example.test.", false},
      {d253, true},
      {" " + d253 + " ", true},
      {d253 + "b", false},
      {"\u212A" + d253.substr(1), true},  // 255 bytes before lower-casing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(IsValidDomain(c.in), c.match);
  }
}

// Random inputs biased towards the interesting shapes: label lengths around
// the limits, hyphens at the edges, doubled dots, the odd byte that is not
// allowed at all.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform over a small alphabet, lengths 0..300.
  std::string Uniform() {
    static constexpr std::string_view kAlphabet =
        "abcxyz0189-.-.AZ_ \n\t/\xc3\xa9\x80";
    std::string s(pick(0, 300), ' ');
    for (char& c : s) c = kAlphabet[pick(0, kAlphabet.size() - 1)];
    return s;
  }

  // Labels of 0..66 characters from [a-z0-9-], joined by dots, with a rare
  // foreign character; up to about 300 bytes.
  std::string Labels() {
    static constexpr std::string_view kLabelChars = "az09-";
    std::string s;
    const size_t labels = pick(1, 8);
    for (size_t l = 0; l < labels && s.size() < 300; ++l) {
      if (l > 0) s += '.';
      size_t len = pick(0, 6) == 0 ? pick(60, 66) : pick(0, 12);
      for (size_t i = 0; i < len; ++i) {
        s += pick(0, 3) == 0 ? '-' : kLabelChars[pick(0, kLabelChars.size() - 1)];
      }
      // Mostly keep the edges valid so that the long labels get through.
      if (!s.empty() && pick(0, 2) != 0) {
        if (s.back() == '-') s.back() = 'q';
        size_t start = s.rfind('.') == std::string::npos ? 0 : s.rfind('.') + 1;
        if (start < s.size() && s[start] == '-') s[start] = '7';
      }
    }
    if (pick(0, 20) == 0 && !s.empty()) s[pick(0, s.size() - 1)] = "A_ .\n"[pick(0, 4)];
    if (pick(0, 20) == 0) s += '.';
    return s.substr(0, 300);
  }

 private:
  size_t pick(size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
  }
  std::mt19937 rng_;
};

#ifdef QUORIN_HAVE_RE2
TEST(MatchDomainPattern, AgreesWithRE2OnGeneratedInputs) {
  ASSERT_TRUE(oracle().ok()) << oracle().error();
  Generator gen(20240611);
  int matched = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string s = (i % 2 == 0) ? gen.Uniform() : gen.Labels();
    expectAgreesWithOracle(s);
    if (HasFatalFailure()) return;
    matched += MatchDomainPattern(s) ? 1 : 0;
  }
  // The generator must reach both outcomes often, or the comparison is idle.
  EXPECT_GT(matched, 10000);
  EXPECT_LT(matched, 190000);
}

TEST(IsValidDomain, AgreesWithRE2AfterTrimAndLower) {
  Generator gen(7);
  // Characters that lower-case to ASCII letters (KELVIN SIGN, capital I
  // with dot above), and others that do not.
  const std::string_view foreign[] = {"\xe2\x84\xaa", "\xc4\xb0", "\xc3\x89",
                                      "\xe3\x80\x80"};
  for (int i = 0; i < 50000; ++i) {
    std::string s = i % 5 == 4 ? gen.Uniform() : gen.Labels();
    if (i % 3 == 0) s = cat({" ", toUpperAscii(s)});
    if (i % 7 == 0 && !s.empty()) {
      s.insert(static_cast<size_t>(i) % s.size(), foreign[i % 4]);
    }
    const std::string norm = ToLower(TrimSpace(s));
    const bool want =
        !norm.empty() && norm.size() <= kMaxDomainBytes && oracleMatch(norm);
    ASSERT_EQ(IsValidDomain(s), want) << Quote(s);
  }
}
#endif

}  // namespace
}  // namespace quorin::config
