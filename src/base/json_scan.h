// The JSON codec's own scanner (internal to json.cc): it reads well-formed
// JSON and sends exactly the events nlohmann's SAX parser sends, in the same
// order and at the same points: a value's event once the value's token has
// been read whole, a key's event before the colon after it. Anything it does
// not accept (a syntax error, a number beyond what the events can carry, a
// lone surrogate escape) it leaves to nlohmann's parser, which reads the
// document again from the start and words the error. Up to that point both
// have accepted the same tokens and sent the same events, so a decoder's
// failure is always reported by the one that met it first.
//
// Besides nlohmann's events a receiver answers two questions about arrays:
// WantsLength() (is the next value, should it be an array, a list of
// records worth counting first?) and TakeElements() (having opened such a
// list in a long input, does it decode the elements itself, e.g. in slices
// on several threads?).
#ifndef QUORIN_BASE_JSON_SCAN_H_
#define QUORIN_BASE_JSON_SCAN_H_

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorin::json::detail {

// The value of the four hex digits at `p` (a \u escape's), or -1.
inline int HexQuad(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// JSON's blanks, which may stand around any token.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// start_array's length when it is not known (all that nlohmann sends).
inline constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);

enum class ScanEnd {
  kDone,       // the whole input was read
  kStopped,    // the receiver refused an event
  kMalformed,  // not accepted: for nlohmann's parser to read
};

// What a receiver did with the elements of a list it was offered.
enum class Taken {
  kNo,         // nothing: the scanner reads them
  kAll,        // every element, and their syntax is sound
  kStopped,    // the receiver refused one
  kMalformed,  // their text is not accepted
};

// A list offered to TakeElements: the input from just after its '[' on.
// `close` is set to its ']' when the receiver takes all elements.
struct ListText {
  const char* begin;
  const char* end;  // of the whole input
  const char* close = nullptr;
};

// Bytes that end the plain part of a string: the closing quote, the escape
// character and the control characters that JSON forbids there.
inline constexpr auto kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// The first byte at or after `p` that kStringStop names, or `end`. Strings
// are mostly short, so this is where a scan spends much of its time: sixteen
// bytes at a time with SSE2 (every x86-64 has it), then eight at a time: the
// "has a zero byte" and "has a byte below n" tests on a 64-bit word flag the
// first such byte exactly (a false flag can only follow a true one), and in
// memory order that is the lowest flagged byte.
inline const char* PlainEnd(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  // Bytes below 0x20: unsigned min(b, 0x1f) == b.
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, escape)),
        _mm_cmpeq_epi8(_mm_min_epu8(b, control), b));
    if (const int mask = _mm_movemask_epi8(found); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
      w = std::byteswap(w);
    }
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t escape = w ^ (kOnes * '\\');
    const uint64_t found =
        (((quote - kOnes) & ~quote) | ((escape - kOnes) & ~escape) |
         ((w - kOnes * 0x20) & ~w)) &
        kHigh;
    if (found != 0) return p + std::countr_zero(found) / 8;
    p += 8;
  }
  while (p != end && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Bytes that matter when measuring an array.
inline constexpr auto kMeasureStop = [] {
  std::array<bool, 256> stop{};
  for (char c : {'"', '[', ']', '{', '}', ','}) {
    stop[static_cast<unsigned char>(c)] = true;
  }
  return stop;
}();

// What a walk over array elements found, without reading them.
struct Measured {
  bool ok = false;
  std::size_t count = 0;        // elements
  const char* close = nullptr;  // the array's ']', when the walk met it
};

// Walks elements from `p` (after an array's '[' or after a comma between
// elements; strings skipped, nesting counted) to `to`, or, with `to_close`,
// on to the array's ']'. ok: the walk ended at `to` outside every string
// and container (or, with `to_close`, at a ']' that closes the array). A
// malformed text may still measure, wrongly: the measure is only ever a
// reservation or a place to cut, which the reading of the text disowns.
inline Measured MeasureElements(const char* p, const char* to, bool to_close) {
  Measured m;
  while (p != to && IsBlank(*p)) ++p;
  if (p != to && *p == ']' && to_close) {
    m.ok = true;
    m.close = p;
    return m;
  }
  std::size_t commas = 0;
  std::size_t depth = 0;
  for (; p != to; ++p) {
    if (!kMeasureStop[static_cast<unsigned char>(*p)]) continue;
    switch (*p) {
      case '"':
        for (p = PlainEnd(p + 1, to); p != to && *p != '"';
             p = PlainEnd(p + 1, to)) {
          if (*p == '\\' && ++p == to) return m;
        }
        if (p == to) return m;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) {
          if (!to_close) return m;
          m.ok = true;
          m.count = commas + 1;
          m.close = p;
          return m;
        }
        --depth;
        break;
      case ',':
        if (depth == 0) ++commas;
        break;
      default:
        break;
    }
  }
  m.ok = !to_close && depth == 0;
  m.count = commas + 1;
  return m;
}

// Lists of records in an input at least this long are offered whole to the
// receiver (TakeElements).
inline constexpr std::size_t kOfferBytes = 256 * 1024;

template <class Sax>
class Scanner {
 public:
  Scanner(std::string_view input, Sax& sax)
      : p_(input.data()), end_(input.data() + input.size()), sax_(sax) {}

  // The input as one value.
  ScanEnd Run() {
    SkipBlanks();
    if (ScanEnd e = Value(); e != ScanEnd::kDone) return e;
    SkipBlanks();
    return p_ == end_ ? ScanEnd::kDone : ScanEnd::kMalformed;
  }

  // The input as exactly `count` values separated by commas: a slice of an
  // array's elements.
  ScanEnd Elements(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        if (p_ == end_ || *p_ != ',') return ScanEnd::kMalformed;
        ++p_;
      }
      SkipBlanks();
      if (ScanEnd e = Value(); e != ScanEnd::kDone) return e;
      SkipBlanks();
    }
    return p_ == end_ ? ScanEnd::kDone : ScanEnd::kMalformed;
  }

 private:
  // One value (with everything inside it) from p_, which is at its first
  // byte; p_ ends just after it.
  ScanEnd Value() {
    // '{' or '[' for each container being read, innermost last.
    std::vector<char> open;
    for (;;) {
      // A value begins at p_.
      if (p_ == end_) return ScanEnd::kMalformed;
      switch (*p_) {
        case '{':
          ++p_;
          if (!sax_.start_object(kUnknownLength)) return ScanEnd::kStopped;
          SkipBlanks();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!sax_.end_object()) return ScanEnd::kStopped;
            break;
          }
          if (ScanEnd e = Member(); e != ScanEnd::kDone) return e;
          open.push_back('{');
          continue;
        case '[': {
          ++p_;
          // A list of records is counted first, so that it is allocated
          // once; one in a long input is offered whole to the receiver.
          std::size_t length = kUnknownLength;
          bool offer = false;
          if (sax_.WantsLength()) {
            offer = static_cast<std::size_t>(end_ - p_) >= kOfferBytes;
            if (!offer) {
              const Measured m = MeasureElements(p_, end_, true);
              if (m.ok) length = m.count;
            }
          }
          if (!sax_.start_array(length)) return ScanEnd::kStopped;
          if (offer) {
            ListText list{p_, end_};
            const Taken taken = sax_.TakeElements(list);
            if (taken == Taken::kStopped) return ScanEnd::kStopped;
            if (taken == Taken::kMalformed) return ScanEnd::kMalformed;
            if (taken == Taken::kAll) {
              p_ = list.close + 1;
              if (!sax_.end_array()) return ScanEnd::kStopped;
              break;
            }
          }
          SkipBlanks();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!sax_.end_array()) return ScanEnd::kStopped;
            break;
          }
          open.push_back('[');
          continue;
        }
        case '"': {
          std::string_view text;
          if (!String(text)) return ScanEnd::kMalformed;
          if (!sax_.string(text)) return ScanEnd::kStopped;
          break;
        }
        case 't':
          if (!Literal("true")) return ScanEnd::kMalformed;
          if (!sax_.boolean(true)) return ScanEnd::kStopped;
          break;
        case 'f':
          if (!Literal("false")) return ScanEnd::kMalformed;
          if (!sax_.boolean(false)) return ScanEnd::kStopped;
          break;
        case 'n':
          if (!Literal("null")) return ScanEnd::kMalformed;
          if (!sax_.null()) return ScanEnd::kStopped;
          break;
        default:
          if (ScanEnd e = Number(); e != ScanEnd::kDone) return e;
          break;
      }
      // A value is complete: close what ends here, up to the next value.
      for (;;) {
        if (open.empty()) return ScanEnd::kDone;
        SkipBlanks();
        if (p_ == end_) return ScanEnd::kMalformed;
        const bool object = open.back() == '{';
        const char c = *p_++;
        if (c == ',') {
          SkipBlanks();
          if (object) {
            if (ScanEnd e = Member(); e != ScanEnd::kDone) return e;
          }
          break;
        }
        if (c != (object ? '}' : ']')) return ScanEnd::kMalformed;
        open.pop_back();
        if (!(object ? sax_.end_object() : sax_.end_array())) {
          return ScanEnd::kStopped;
        }
      }
    }
  }

  void SkipBlanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A key, its colon and the blanks before the member's value.
  ScanEnd Member() {
    if (p_ == end_ || *p_ != '"') return ScanEnd::kMalformed;
    std::string_view name;
    if (!String(name)) return ScanEnd::kMalformed;
    if (!sax_.key(name)) return ScanEnd::kStopped;
    SkipBlanks();
    if (p_ == end_ || *p_ != ':') return ScanEnd::kMalformed;
    ++p_;
    SkipBlanks();
    return ScanEnd::kDone;
  }

  void SkipPlain() { p_ = PlainEnd(p_, end_); }

  // The string at p_ (an opening quote). Without escapes `text` points into
  // the input; with them into a buffer that the next string reuses.
  bool String(std::string_view& text) {
    const char* begin = ++p_;
    SkipPlain();
    if (p_ == end_) return false;
    if (*p_ == '"') {
      text = std::string_view(begin, static_cast<size_t>(p_ - begin));
      ++p_;
      return true;
    }
    buf_.assign(begin, p_);
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ == '"') break;
      if (*p_ != '\\' || ++p_ == end_) return false;  // control character
      switch (*p_++) {
        case '"':
          buf_.push_back('"');
          break;
        case '\\':
          buf_.push_back('\\');
          break;
        case '/':
          buf_.push_back('/');
          break;
        case 'b':
          buf_.push_back('\b');
          break;
        case 'f':
          buf_.push_back('\f');
          break;
        case 'n':
          buf_.push_back('\n');
          break;
        case 'r':
          buf_.push_back('\r');
          break;
        case 't':
          buf_.push_back('\t');
          break;
        case 'u': {
          char32_t rune = 0;
          if (!Hex4(rune)) return false;
          if (rune >= 0xDC00 && rune <= 0xDFFF) return false;
          if (rune >= 0xD800 && rune <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendRune(buf_, rune);
          break;
        }
        default:
          return false;
      }
      const char* plain = p_;
      SkipPlain();
      buf_.append(plain, p_);
    }
    ++p_;
    text = buf_;
    return true;
  }

  bool Hex4(char32_t& rune) {
    if (end_ - p_ < 4) return false;
    const int value = HexQuad(p_);
    if (value < 0) return false;
    p_ += 4;
    rune = static_cast<char32_t>(value);
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipDigits() {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }

  // A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  // An integer goes out as nlohmann classifies it (negative: number_integer,
  // otherwise number_unsigned); one beyond 64 bits is left to nlohmann.
  ScanEnd Number() {
    const char* begin = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return ScanEnd::kMalformed;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      SkipDigits();
    } else {
      return ScanEnd::kMalformed;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return ScanEnd::kMalformed;
      SkipDigits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return ScanEnd::kMalformed;
      SkipDigits();
    }
    const std::string_view text(begin, static_cast<size_t>(p_ - begin));
    bool ok;
    if (!integral) {
      // Rare in the agent's documents; strtod as nlohmann uses it.
      const std::string copy(text);
      const double value = std::strtod(copy.c_str(), nullptr);
      if (!std::isfinite(value)) return ScanEnd::kMalformed;
      ok = sax_.number_float(value, text);
    } else if (negative) {
      int64_t value = 0;
      if (std::from_chars(begin, p_, value).ec != std::errc()) {
        return ScanEnd::kMalformed;
      }
      ok = sax_.number_integer(value);
    } else {
      uint64_t value = 0;
      if (std::from_chars(begin, p_, value).ec != std::errc()) {
        return ScanEnd::kMalformed;
      }
      ok = sax_.number_unsigned(value);
    }
    return ok ? ScanEnd::kDone : ScanEnd::kStopped;
  }

  const char* p_;
  const char* const end_;
  Sax& sax_;
  std::string buf_;  // strings with escapes
};

}  // namespace quorin::json::detail

#endif  // QUORIN_BASE_JSON_SCAN_H_
