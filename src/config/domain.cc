#include "config/domain.h"

#include <string>

#include "base/text.h"

namespace quorin::config {

namespace {

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

constexpr size_t kMaxLabelBytes = 63;

}  // namespace

bool MatchDomainPattern(std::string_view s) {
  size_t label_start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '.') {
      if (!isLabelByte(s[i])) return false;
      continue;
    }
    // A label ends at i (a dot or the end of the text).
    const size_t len = i - label_start;
    if (len == 0 || len > kMaxLabelBytes) return false;
    if (s[label_start] == '-' || s[i - 1] == '-') return false;
    label_start = i + 1;
  }
  return true;
}

bool IsValidDomain(std::string_view domain) {
  const std::string d = ToLower(TrimSpace(domain));
  return !d.empty() && d.size() <= kMaxDomainBytes && MatchDomainPattern(d);
}

}  // namespace quorin::config
