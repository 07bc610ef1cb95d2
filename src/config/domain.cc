#include "config/domain.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/text.h"

namespace quorin::config {

namespace {

constexpr size_t kMaxLabelBytes = 63;

// What a byte is to the pattern: kUpper only where letters of either case
// are taken (and then counts as the letter it lowers to).
enum ByteClass : uint8_t { kOther, kAlnum, kUpper, kHyphen, kDot, kHigh };

constexpr auto kClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kAlnum;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kAlnum;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kUpper;
  classes['-'] = kHyphen;
  classes['.'] = kDot;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = kHigh;
  return classes;
}();

enum class Match { kNo, kYes, kNotAscii };

// One pass over `s`. With `fold`, ASCII upper-case letters count as their
// lower-case forms, and a non-ASCII byte stops the pass with kNotAscii
// unless the text has failed already: lower-casing what follows cannot
// mend a failure in what comes before.
Match matchLabels(std::string_view s, bool fold) {
  size_t label = 0;  // bytes of the label so far
  bool hyphen_last = false;
  for (const char ch : s) {
    const ByteClass c = kClasses[static_cast<unsigned char>(ch)];
    // Letters and digits first: nearly every byte is one.
    if (c == kAlnum || (c == kUpper && fold)) {
      hyphen_last = false;
    } else if (c == kHyphen) {
      if (label == 0) return Match::kNo;  // a label begins with it
      hyphen_last = true;
    } else if (c == kDot) {
      if (label == 0 || hyphen_last) return Match::kNo;
      label = 0;
      continue;
    } else if (c == kHigh && fold) {
      return Match::kNotAscii;
    } else {
      return Match::kNo;
    }
    if (++label > kMaxLabelBytes) return Match::kNo;
  }
  return label != 0 && !hyphen_last ? Match::kYes : Match::kNo;
}

}  // namespace

bool MatchDomainPattern(std::string_view s) {
  return matchLabels(s, /*fold=*/false) == Match::kYes;
}

bool IsValidDomain(std::string_view domain) {
  const std::string_view trimmed = TrimSpace(domain);
  // ASCII keeps its length when lower-cased, so it is matched in place;
  // other text is lower-cased first.
  if (!trimmed.empty() && trimmed.size() <= kMaxDomainBytes) {
    const Match m = matchLabels(trimmed, /*fold=*/true);
    if (m != Match::kNotAscii) return m == Match::kYes;
  }
  const std::string d = ToLower(trimmed);
  return !d.empty() && d.size() <= kMaxDomainBytes && MatchDomainPattern(d);
}

}  // namespace quorin::config
