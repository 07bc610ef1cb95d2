#include "frpc/version.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "platform/process.h"

namespace quorin::frpc {

namespace internal {

namespace {

// RE2's \s: space, \t, \n, \f, \r (not \v).
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the [\w.] character at `s` under (?i), or 0: ASCII letters,
// digits, '_' and '.', plus U+017F and U+212A, which case-fold into \w.
size_t wordOrDot(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s[0];
  if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      c == '_' || c == '.') {
    return 1;
  }
  if (s.starts_with("\xC5\xBF")) return 2;      // U+017F LATIN SMALL LONG S
  if (s.starts_with("\xE2\x84\xAA")) return 3;  // U+212A KELVIN SIGN
  return 0;
}

// End of a maximal run of digits at `i` (i itself when there is none).
size_t digitsEnd(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// Matches v?(\d+\.\d+\.\d+(?:[-+][\w.]+)?) at `p`. Every quantifier has a
// single successful choice (a shorter digit run would leave a digit where a
// '.' is needed; the tail is optional and greedy), so leftmost-first reduces
// to taking the longest run at each step.
bool matchAt(std::string_view s, size_t p, std::string_view* group) {
  if (p < s.size() && (s[p] == 'v' || s[p] == 'V')) ++p;
  const size_t begin = p;
  for (int part = 0; part < 3; ++part) {
    const size_t end = digitsEnd(s, p);
    if (end == p) return false;
    p = end;
    if (part < 2) {
      if (p >= s.size() || s[p] != '.') return false;
      ++p;
    }
  }
  if (p + 1 < s.size() && (s[p] == '-' || s[p] == '+')) {
    size_t q = p + 1;
    while (size_t n = wordOrDot(s.substr(q))) q += n;
    if (q > p + 1) p = q;
  }
  *group = s.substr(begin, p - begin);
  return true;
}

}  // namespace

VersionMatch matchVersionPattern(std::string_view line) {
  // Candidate starts: the beginning of the text (where "^" comes first and
  // "\s" second), and every \s character. An attempt never reads past the
  // next white space, so the whole search is linear.
  VersionMatch m;
  if (matchAt(line, 0, &m.Group)) {
    m.Found = true;
    return m;
  }
  for (size_t s = 0; s < line.size(); ++s) {
    if (isPatternSpace(line[s]) && matchAt(line, s + 1, &m.Group)) {
      m.Found = true;
      m.Start = s;
      return m;
    }
  }
  return {};
}

}  // namespace internal

std::string ParseVersionOutput(std::string_view output) {
  std::string_view rest = TrimSpace(output);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view()
                                        : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (internal::VersionMatch m = internal::matchVersionPattern(line);
        m.Found) {
      return std::string(m.Group);
    }
    if (std::count(line.begin(), line.end(), '.') >= 2 &&
        line.find(' ') == std::string_view::npos) {
      if (line.starts_with('v')) line.remove_prefix(1);
      return std::string(line);
    }
  }
  return "";
}

std::string ProbeVersion(const std::string& binary,
                         std::chrono::milliseconds limit,
                         std::stop_token stop) {
  process::RunResult run =
      process::RunCollect(binary, {"-v"}, limit, std::move(stop));
  if (!run.Err) return "";
  return ParseVersionOutput(run.Output);
}

}  // namespace quorin::frpc
