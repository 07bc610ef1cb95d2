/*
 * Decodes, checks and writes UTF-8, trims Unicode white space, maps case through the sorted run
 * tables in unicode_tables.h, quotes strings with escapes, and formats durations. Decoding never
 * reads past the view, and an invalid byte is always consumed alone (size 1), so every forward
 * loop resynchronizes on the next byte. Quoting goes from AppendQuote, which sizes the buffer with
 * QuotedBound, through WriteQuote. WriteQuote copies plain runs found by PlainRunEnd and hands
 * each other character to writeQuotedRune. QuoteForReader shares writeQuotedRune but leaves every
 * printable character raw.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/plain_run.h"
#include "base/unicode_tables.h"

namespace quorin {
namespace {

// Lowercase digits, so writeHex gives "\xff" rather than "\xFF".
constexpr char kHex[] = "0123456789abcdef";

// Continuation bytes have the bit pattern 10xxxxxx.
bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

bool isAsciiSpace(unsigned char c) {
  // '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `r` as the sorted `runs` map it.
char32_t mapRune(const unicode::RuneRun* runs, size_t count, char32_t r) {
  const unicode::RuneRun* end = runs + count;
  // upper_bound finds the first run starting above r, so the run before it is the only one that
  // can contain r.
  const unicode::RuneRun* run = std::upper_bound(
      runs, end, r,
      [](char32_t v, const unicode::RuneRun& run) { return v < run.first; });
  if (run == runs) return r;
  --run;
  // A run applies only to runes within its bounds that lie a whole number of strides from its
  // start; others are returned unchanged.
  if (r > run->last || (r - run->first) % run->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->delta);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Size 1 lets callers skip one byte and resynchronize on the next.
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  // Size 0 only for empty input; the loops in this file stop before reaching it.
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 would only give overlong two-byte forms, and F5..FF lead beyond U+10FFFF; the `min`
  // check later rejects overlong three- and four-byte forms, e.g. E0 80 80 decodes to 0, below
  // 0x800.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // A truncated sequence is invalid with size 1, not with the length of the missing tail.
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
  // Surrogates and values above U+10FFFF are written as U+FFFD, so the output is always valid
  // UTF-8. Example: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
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
    // Runs of ASCII, eight bytes at a time.
    if (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      // No high bit in the word means eight ASCII bytes; otherwise ValidRuneSize checks one
      // character, which may itself be ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t n = ValidRuneSize(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t ValidRuneSize(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  // DecodeRune's rules, unrolled: no overlong forms (C0, C1, E0 80..9F,
  // F0 80..8F), no surrogates (ED A0..BF), nothing above U+10FFFF (F4
  // 90..BF, F5..FF).
  size_t n;
  // Only the second byte needs narrowed bounds; the later bytes need only be continuation bytes.
  // Example: ED A0 80 fails because A0 > 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!isCont(static_cast<unsigned char>(s[k]))) return 0;
  }
  return n;
}

const char* NonAsciiRunEnd(const char* p, const char* end) {
  // Stops at the end, at an ASCII byte, or at the first invalid sequence.
  while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
    const size_t n =
        ValidRuneSize(std::string_view(p, static_cast<size_t>(end - p)));
    if (n == 0) break;
    p += n;
  }
  return p;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Since an invalid sequence advances one byte, each bad byte becomes its own U+FFFD: the
    // truncated E2 82 yields two.
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Valid) {
      out.append(s.substr(i, d.Size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += d.Size;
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
      // U+2000..U+200A are the typographic spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(begin));
    if (!d.Valid || !IsSpace(d.Rune)) break;
    begin += d.Size;
  }
  // An all-space input gives an empty view at the start of `s`.
  if (begin == s.size()) return s.substr(0, 0);
  // An ASCII last byte is a character of its own (no sequence ends in one):
  // when it is not white space, nothing trails.
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80 && !isAsciiSpace(last)) return s.substr(begin);
  // Otherwise characters are only known going forward.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // `end` follows the last character that is not white space; invalid bytes count as content and
    // are kept.
    if (!d.Valid || !IsSpace(d.Rune)) end = i + d.Size;
    i += d.Size;
  }
  return s.substr(begin, end - begin);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  }
  // Non-ASCII runes are looked up in the lowercase run table.
  return mapRune(unicode::kLowerRuns, unicode::kLowerRunCount, r);
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) {
    // FoldRune maps ASCII letters to upper case, unlike ToLowerRune.
    return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  }
  return mapRune(unicode::kFoldRuns, unicode::kFoldRunCount, r);
}

std::string ToLower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

void AppendLower(std::string& out, std::string_view s) {
  // ASCII, the common case, is copied and lowered in place.
  const size_t start = out.size();
  // The whole input is appended first; when a non-ASCII byte turns up, the string is cut back to
  // the ASCII prefix already lowered.
  out.append(s);
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) break;
    if (b >= 'A' && b <= 'Z') {
      out[start + i] = static_cast<char>(b + ('a' - 'A'));
    }
  }
  if (i == s.size()) return;
  out.resize(start + i);
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ToLowerRune(b)));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.Valid) {
      AppendRune(out, ToLowerRune(d.Rune));
    } else {
      // Invalid bytes are copied as they are, one at a time.
      out.push_back(s[i]);
    }
    i += d.Size;
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Uses the single-character AsciiLower overload.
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
  // kPrintRanges must be sorted by `hi`; r is printable exactly when the first range ending at or
  // above r also starts at or below it.
  return it != end && it->lo <= r;
}

std::string Quote(std::string_view s) {
  std::string out;  // AppendQuote makes room for the worst case itself
  AppendQuote(out, s);
  return out;
}

namespace {

char* writeHex(char* p, uint32_t v, int digits) {
  // Writes `digits` nibbles, most significant first: v 0x7F with 2 digits gives "7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    *p++ = kHex[(v >> shift) & 0xF];
  }
  return p;
}

char* writeEscape(char* p, char letter) {
  *p++ = '\\';
  *p++ = letter;
  return p;
}

// Writes the quoted form of the character `d` that starts `s`, which is not
// IsPlainAscii.
char* writeQuotedRune(char* p, std::string_view s, const DecodedRune& d) {
  if (!d.Valid) {
    // An invalid byte is written as \x with its own value, e.g. 0xFF as \xff.
    return writeHex(writeEscape(p, 'x'), static_cast<unsigned char>(s[0]), 2);
  }
  const char32_t r = d.Rune;
  switch (r) {
    case '"':
      return writeEscape(p, '"');
    case '\\':
      return writeEscape(p, '\\');
    case '\n':
      return writeEscape(p, 'n');
    case '\r':
      return writeEscape(p, 'r');
    case '\t':
      return writeEscape(p, 't');
    case '\a':
      return writeEscape(p, 'a');
    case '\b':
      return writeEscape(p, 'b');
    case '\f':
      return writeEscape(p, 'f');
    case '\v':
      return writeEscape(p, 'v');
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) return writeHex(writeEscape(p, 'x'), r, 2);
  if (IsPrint(r)) {
    std::memcpy(p, s.data(), d.Size);
    return p + d.Size;
  }
  if (r <= 0xFFFF) return writeHex(writeEscape(p, 'u'), r, 4);
  return writeHex(writeEscape(p, 'U'), r, 8);
}

}  // namespace

// The caller must provide at least QuotedBound(s.size()) bytes; returns one past the closing
// quote.
char* WriteQuote(char* out, std::string_view s) {
  char* p = out;
  *p++ = '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t plain = static_cast<size_t>(
        PlainRunEnd(s.data() + i, s.data() + s.size()) - s.data());
    std::memcpy(p, s.data() + i, plain - i);
    p += plain - i;
    i = plain;
    if (i == s.size()) break;
    const DecodedRune d = DecodeRune(s.substr(i));
    p = writeQuotedRune(p, s.substr(i), d);
    i += d.Size;
  }
  *p++ = '"';
  return p;
}

void AppendQuote(std::string& out, std::string_view s) {
  // Room for the worst case; the string is then cut to what was written.
  // (The operation ignores its second argument: GCC 12 passes the capacity
  // there.)
  const size_t start = out.size();
  out.resize_and_overwrite(
      start + QuotedBound(s.size()), [&](char* buf, size_t) {
        // The lambda's buffer also holds the earlier contents, so writing starts at `start`, and
        // the returned length counts those contents as well.
        return static_cast<size_t>(WriteQuote(buf + start, s) - buf);
      });
}

std::string QuoteExcerpt(std::string_view s) {
  if (s.size() <= kMaxQuotedBytes) return Quote(s);
  // A character that the cut would split goes whole.
  size_t end = kMaxQuotedBytes;
  // Backs up over at most three continuation bytes to the lead byte of the character holding the
  // last kept byte.
  size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 &&
         isCont(static_cast<unsigned char>(s[lead]))) {
    --lead;
  }
  const DecodedRune d = DecodeRune(s.substr(lead));
  // If that character runs past the cut, e.g. a three-byte character starting two bytes before
  // `end`, the cut moves to its start. The "..." goes outside the quotes.
  if (d.Valid && lead + d.Size > end) end = lead;
  return Quote(s.substr(0, end)) + "...";
}

namespace {

bool allPrint(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // Invalid bytes make the string unprintable as well.
    if (!d.Valid || !IsPrint(d.Rune)) return false;
    i += d.Size;
  }
  return true;
}

}  // namespace

std::string QuoteIfUnprintable(std::string_view s) {
  return allPrint(s) ? std::string(s) : Quote(s);
}

std::string QuoteForReader(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Ten bytes fit \U followed by eight hex digits.
  char escaped[10];  // the longest escape: \UNNNNNNNN
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // Unlike Quote, printable characters are never escaped.
    if (d.Valid && IsPrint(d.Rune)) {  // '"' and '\\' among them
      out.append(s.substr(i, d.Size));
    } else {
      const char* end = writeQuotedRune(escaped, s.substr(i), d);
      out.append(escaped, static_cast<size_t>(end - escaped));
    }
    i += d.Size;
  }
  out += '"';
  return out;
}

std::string QuoteForReaderIfUnprintable(std::string_view s) {
  return allPrint(s) ? std::string(s) : QuoteForReader(s);
}

std::string FormatDuration(std::chrono::seconds d) {
  int64_t total = d.count();
  if (total == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(total);
  if (total < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic also handles the most negative value without overflow.
    u = 0 - u;
  }
  const uint64_t h = u / 3600;
  const uint64_t m = (u / 60) % 60;
  const uint64_t sec = u % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do: 3600 gives "1h0m0s", 3725 gives "1h2m5s", -5 gives "-5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

}  // namespace quorin
