// The JSON codec's parser (internal to the codec): reads one document and
// sends its values to a receiver as events, in document order, a value's
// event once the value has been read whole and a key's event before the
// colon after it. There is no document tree: the receiver stores what it
// wants as the events come.
//
// Strings arrive as UTF-8: each byte that is not valid UTF-8 becomes U+FFFD,
// and so does each escape of an unpaired UTF-16 surrogate. Input that breaks
// the grammar ends the scan with an error text (Fault) that names the offset
// where it broke; the receiver ends it by refusing an event.
//
// A receiver has these members, each event returning false to stop:
//   bool OnNull(), OnBool(bool)
//   bool OnInteger(int64_t)        a negative integer
//   bool OnUnsigned(uint64_t)      an integer of zero or more
//   bool OnOtherNumber(std::string_view text)
//                                  a fraction, an exponent, or an integer
//                                  beyond 64 bits (always a finite double)
//   bool OnString(std::string_view), OnKey(std::string_view)
//   bool OnStartObject(), OnEndObject(), OnEndArray()
//   bool OnStartArray(size_t length)  kUnknownLength unless counted
//   bool WantsLength() const       whether the next value, should it be an
//                                  array, is worth counting first
#ifndef QUORIN_BASE_JSON_SCAN_H_
#define QUORIN_BASE_JSON_SCAN_H_

#include <algorithm>
#include <array>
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

#include "base/plain_run.h"
#include "base/text.h"

namespace quorin::json::detail {

// JSON's blanks, which may stand around any token.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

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

// OnStartArray's length when the array was not counted.
inline constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);

// What the scan wanted when the input broke the grammar.
enum class Wanted {
  kValue,       // a value
  kKey,         // a member's key
  kColon,       // the colon after a key
  kObjectNext,  // ',' or '}' after a member
  kArrayNext,   // ',' or ']' after an element
  kEnd,         // nothing after the document's value
};

// The error text for `input` that breaks the grammar at the token that
// starts at `at`, where the scan wanted `wanted`; defined in json_scan.cc.
std::string SyntaxError(std::string_view input, std::size_t at, Wanted wanted);

// "number 1e400", cut like any outside input an error text quotes.
std::string NumberText(std::string_view digits);

// Bytes that matter when counting an array's elements.
inline constexpr auto kCountStop = [] {
  std::array<bool, 256> stop{};
  for (char c : {'"', '[', ']', '{', '}', ','}) {
    stop[static_cast<unsigned char>(c)] = true;
  }
  return stop;
}();

// The number of elements of the array whose '[' is just before `p`, found
// without reading them (strings skipped, nesting counted), or kUnknownLength
// when no ']' closes it. Malformed text may count wrongly: the count is only
// a reservation, which the reading of the elements disowns.
inline std::size_t CountElements(const char* p, const char* end) {
  while (p != end && IsBlank(*p)) ++p;
  if (p != end && *p == ']') return 0;
  std::size_t commas = 0;
  std::size_t depth = 0;
  for (; p != end; ++p) {
    if (!kCountStop[static_cast<unsigned char>(*p)]) continue;
    switch (*p) {
      case '"':
        // On to the closing quote, past escapes and other characters.
        for (++p;; ++p) {
          p = PlainRunEnd(p, end);
          if (p == end) return kUnknownLength;
          if (*p == '"') break;
          if (*p == '\\' && ++p == end) return kUnknownLength;
          if (static_cast<unsigned char>(*p) >= 0x80) {
            p = std::max(p, NonAsciiRunEnd(p, end) - 1);
          }
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return commas + 1;
        --depth;
        break;
      default:  // ','
        if (depth == 0) ++commas;
        break;
    }
  }
  return kUnknownLength;
}

// Lists of records are counted before they are read in inputs shorter
// than this.
inline constexpr std::ptrdiff_t kCountBytes = 256 * 1024;

enum class ScanEnd {
  kDone,       // the whole input was read
  kStopped,    // the receiver refused an event
  kMalformed,  // the input breaks the grammar: Fault() says where
};

template <class Receiver>
class Scanner {
 public:
  Scanner(std::string_view input, Receiver& receiver)
      : input_(input),
        p_(input.data()),
        end_(input.data() + input.size()),
        receiver_(receiver) {}

  // The input as one value with optional blanks around it.
  ScanEnd Run() {
    if (input_.starts_with("\xEF\xBB\xBF")) {
      fault_ = "json: syntax error at offset 0: byte order mark";
      return ScanEnd::kMalformed;
    }
    skipBlanks();
    if (ScanEnd e = readValue(); e != ScanEnd::kDone) return e;
    skipBlanks();
    return p_ == end_ ? ScanEnd::kDone : malformed(p_, Wanted::kEnd);
  }

  // The syntax error after Run gave kMalformed.
  const std::string& Fault() const { return fault_; }

 private:
  ScanEnd malformed(const char* at, Wanted wanted) {
    fault_ = SyntaxError(input_, static_cast<std::size_t>(at - input_.data()),
                         wanted);
    return ScanEnd::kMalformed;
  }

  // One value (with everything inside it) from p_, which is at its first
  // byte; p_ ends just after it.
  ScanEnd readValue() {
    // '{' or '[' for each container being read, innermost last.
    std::vector<char> open;
    for (;;) {
      if (p_ == end_) return malformed(p_, Wanted::kValue);
      const char* start = p_;
      bool ok;
      switch (*p_) {
        case '{':
          ++p_;
          if (!receiver_.OnStartObject()) return ScanEnd::kStopped;
          skipBlanks();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            ok = receiver_.OnEndObject();
            break;
          }
          if (ScanEnd e = readMember(); e != ScanEnd::kDone) return e;
          open.push_back('{');
          continue;
        case '[': {
          ++p_;
          // A list of records in a short input is counted first, so that
          // it is allocated once; in a long one counting would cost more
          // time than growing the list.
          const std::size_t length =
              end_ - p_ < kCountBytes && receiver_.WantsLength()
                  ? CountElements(p_, end_)
                  : kUnknownLength;
          if (!receiver_.OnStartArray(length)) return ScanEnd::kStopped;
          skipBlanks();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            ok = receiver_.OnEndArray();
            break;
          }
          open.push_back('[');
          continue;
        }
        case '"': {
          std::string_view text;
          if (!readString(text)) return malformed(start, Wanted::kValue);
          ok = receiver_.OnString(text);
          break;
        }
        case 't':
          if (!readWord("true")) return malformed(start, Wanted::kValue);
          ok = receiver_.OnBool(true);
          break;
        case 'f':
          if (!readWord("false")) return malformed(start, Wanted::kValue);
          ok = receiver_.OnBool(false);
          break;
        case 'n':
          if (!readWord("null")) return malformed(start, Wanted::kValue);
          ok = receiver_.OnNull();
          break;
        default:
          if (ScanEnd e = readNumber(); e != ScanEnd::kDone) return e;
          ok = true;
          break;
      }
      if (!ok) return ScanEnd::kStopped;
      // A value is complete: close what ends here, up to the next value.
      for (;;) {
        if (open.empty()) return ScanEnd::kDone;
        skipBlanks();
        const bool object = open.back() == '{';
        const char close = object ? '}' : ']';
        if (p_ == end_ || (*p_ != ',' && *p_ != close)) {
          return malformed(p_,
                           object ? Wanted::kObjectNext : Wanted::kArrayNext);
        }
        if (*p_++ == ',') {
          skipBlanks();
          if (object) {
            if (ScanEnd e = readMember(); e != ScanEnd::kDone) return e;
          }
          break;
        }
        open.pop_back();
        if (!(object ? receiver_.OnEndObject() : receiver_.OnEndArray())) {
          return ScanEnd::kStopped;
        }
      }
    }
  }

  void skipBlanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }

  bool readWord(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A key, its colon and the blanks before the member's value.
  ScanEnd readMember() {
    const char* start = p_;
    std::string_view name;
    if (p_ == end_ || *p_ != '"' || !readString(name)) {
      return malformed(start, Wanted::kKey);
    }
    if (!receiver_.OnKey(name)) return ScanEnd::kStopped;
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return malformed(p_, Wanted::kColon);
    ++p_;
    skipBlanks();
    return ScanEnd::kDone;
  }

  // The string at p_ (an opening quote). Plain text and valid UTF-8 are
  // used where they stand; with escapes or invalid bytes `text` points into
  // a buffer that the next string reuses.
  bool readString(std::string_view& text) {
    const char* begin = ++p_;
    for (;;) {
      p_ = PlainRunEnd(p_, end_);
      if (p_ == end_) return false;
      if (*p_ == '"') {
        text = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (static_cast<unsigned char>(*p_) < 0x7F) break;  // escape, control
      const char* valid = *p_ == 0x7F ? p_ + 1 : NonAsciiRunEnd(p_, end_);
      if (valid == p_) break;  // an invalid byte
      p_ = valid;
    }
    buf_.assign(begin, p_);
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        if (!readEscape()) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const DecodedRune d = DecodeRune(rest());
        if (d.Valid) {
          buf_.append(p_, d.Size);
        } else {
          AppendRune(buf_, kReplacementChar);
        }
        p_ += d.Size;
      }
      const char* plain = p_;
      p_ = PlainRunEnd(p_, end_);
      buf_.append(plain, p_);
    }
    ++p_;
    text = buf_;
    return true;
  }

  std::string_view rest() const {
    return std::string_view(p_, static_cast<std::size_t>(end_ - p_));
  }

  // The escape at p_ (a backslash), onto buf_.
  bool readEscape() {
    if (++p_ == end_) return false;
    static constexpr std::string_view kLetters = "\"\\/bfnrt";
    static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    const char letter = *p_++;
    if (const std::size_t i = kLetters.find(letter); i != kLetters.npos) {
      buf_.push_back(kMeanings[i]);
      return true;
    }
    if (letter != 'u') return false;
    const int unit = end_ - p_ < 4 ? -1 : HexQuad(p_);
    if (unit < 0) return false;
    p_ += 4;
    char32_t rune = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only a high surrogate's escape followed by a low one's is a
      // character; any other surrogate escape stands for U+FFFD.
      const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u'
                          ? HexQuad(p_ + 2)
                          : -1;
      if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        rune = kReplacementChar;
      }
    }
    AppendRune(buf_, rune);
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  void skipDigits() {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }

  // A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  ScanEnd readNumber() {
    const char* begin = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return malformed(begin, Wanted::kValue);
    if (*p_++ != '0') skipDigits();
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      if (++p_ == end_ || !isDigit(*p_)) {
        return malformed(begin, Wanted::kValue);
      }
      skipDigits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      if (++p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return malformed(begin, Wanted::kValue);
      skipDigits();
    }
    const std::string_view text(begin, static_cast<std::size_t>(p_ - begin));
    if (integral && negative) {
      int64_t value = 0;
      if (std::from_chars(begin, p_, value).ec == std::errc()) {
        return done(receiver_.OnInteger(value));
      }
    } else if (integral) {
      uint64_t value = 0;
      if (std::from_chars(begin, p_, value).ec == std::errc()) {
        return done(receiver_.OnUnsigned(value));
      }
    }
    // Rare in the agent's documents; strtod as other JSON readers use it.
    if (!std::isfinite(std::strtod(std::string(text).c_str(), nullptr))) {
      fault_ = "json: " + NumberText(text) + " out of range at offset " +
               std::to_string(begin - input_.data());
      return ScanEnd::kMalformed;
    }
    return done(receiver_.OnOtherNumber(text));
  }

  static ScanEnd done(bool ok) {
    return ok ? ScanEnd::kDone : ScanEnd::kStopped;
  }

  const std::string_view input_;
  const char* p_;
  const char* const end_;
  Receiver& receiver_;
  std::string buf_;  // strings with escapes or invalid bytes
  std::string fault_;
};

}  // namespace quorin::json::detail

#endif  // QUORIN_BASE_JSON_SCAN_H_
