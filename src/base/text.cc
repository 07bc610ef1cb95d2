#include "base/text.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode_tables.h"

namespace quorin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < n) return kInvalid;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isCont(b)) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid || !IsSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.size;
    }
    i += d.size;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  }
  const unicode::RunePair* begin = unicode::kLowerPairs;
  const unicode::RunePair* end = begin + unicode::kLowerPairCount;
  const auto* it = std::lower_bound(
      begin, end, r,
      [](const unicode::RunePair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  return r;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ToLowerRune(b)));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid) {
      AppendRune(out, ToLowerRune(d.rune));
    } else {
      out.push_back(s[i]);
    }
    i += d.size;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const unicode::RuneRange* begin = unicode::kPrintRanges;
  const unicode::RuneRange* end = begin + unicode::kPrintRangeCount;
  // The first range whose upper end is not below r.
  const auto* it = std::lower_bound(
      begin, end, r,
      [](const unicode::RuneRange& g, char32_t v) { return g.hi < v; });
  return it != end && it->lo <= r;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          appendHex(out, r, 2);
        } else if (IsPrint(r)) {
          out.append(s.substr(i, d.size));
        } else if (r <= 0xFFFF) {
          out.append("\\u");
          appendHex(out, r, 4);
        } else {
          out.append("\\U");
          appendHex(out, r, 8);
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteExcerpt(std::string_view s) {
  if (s.size() <= kMaxQuotedBytes) return Quote(s);
  // A character that the cut would split goes whole.
  size_t end = kMaxQuotedBytes;
  size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && isCont(static_cast<unsigned char>(s[lead]))) {
    --lead;
  }
  const DecodedRune d = DecodeRune(s.substr(lead));
  if (d.valid && lead + d.size > end) end = lead;
  return Quote(s.substr(0, end)) + "...";
}

std::string QuoteIfUnprintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid || !IsPrint(d.rune)) return Quote(s);
    i += d.size;
  }
  return std::string(s);
}

std::string FormatDuration(std::chrono::seconds d) {
  int64_t total = d.count();
  if (total == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(total);
  if (total < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  const uint64_t h = u / 3600;
  const uint64_t m = (u / 60) % 60;
  const uint64_t sec = u % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

}  // namespace quorin
