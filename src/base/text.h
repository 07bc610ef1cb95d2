// UTF-8 and text helpers shared by every module: character-by-character
// decoding that treats each invalid byte as one character, Unicode white-space
// trimming, simple lower-casing (Unicode, and ASCII-only for protocol words)
// and case folding, the quoted form (%q) and one for people, excerpts of
// outside input, and duration text.
#ifndef QUORIN_BASE_TEXT_H_
#define QUORIN_BASE_TEXT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t Rune;  // kReplacementChar when !valid
  size_t Size;    // bytes consumed: 1 for an invalid byte
  bool Valid;
};

// Decodes the first character of a non-empty `s`. A byte that does not begin a
// valid UTF-8 sequence (including overlong forms, surrogates and values above
// U+10FFFF) is one invalid character of size 1.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` to `out`.
void AppendRune(std::string& out, char32_t r);

bool IsValidUtf8(std::string_view s);

// DecodeRune(s).size when the first character of `s` is valid, else 0; for
// walks that need the length of a character and not its value.
size_t ValidRuneSize(std::string_view s);

// The first byte at or after `p` that is ASCII or does not begin a valid
// sequence, or `end`: where a run of non-ASCII characters ends.
const char* NonAsciiRunEnd(const char* p, const char* end);

// Each byte that does not begin a valid sequence becomes U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

// The Unicode white-space set: ASCII space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Removes leading and trailing white space (IsSpace); invalid bytes are kept.
std::string_view TrimSpace(std::string_view s);

// Unicode simple lower-casing of every character; invalid bytes are kept.
char32_t ToLowerRune(char32_t r);
std::string ToLower(std::string_view s);
// Appends ToLower(s) to `out`.
void AppendLower(std::string& out, std::string_view s);

// Unicode simple case folding, each character taken to the smallest one of
// its case orbit: "k", "K" and U+212A KELVIN SIGN all fold to "K". Two texts
// are equal but for case when their folded forms are.
char32_t FoldRune(char32_t r);

// ASCII letters A-Z lowered; every other byte, UTF-8 sequences included, is
// kept. For protocol words that compare without regard to ASCII case (URL
// schemes, header names, host names, NO_PROXY entries); the configuration's
// own texts (domains, transport protocols) are lowered the Unicode way, by
// ToLower.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);
// Whether `a` and `b` are equal once both are AsciiLower'd.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The value of a hex digit of either letter case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable in the quoted form's sense: Unicode categories L, M, N, P, S and
// the ASCII space.
bool IsPrint(char32_t r);

// The quoted form (%q): the text between double quotes with backslash escapes
// for '"', '\\', \a \b \f \n \r \t \v, \xNN for other control characters and
// for invalid bytes, \uNNNN / \UNNNNNNNN for other non-printable characters.
std::string Quote(std::string_view s);
// Appends Quote(s) to `out`.
void AppendQuote(std::string& out, std::string_view s);
// The most bytes Quote gives for `n` bytes: four for each (\xNN) and the
// quotes.
constexpr size_t QuotedBound(size_t n) { return 2 + 4 * n; }
// Writes Quote(s) at `out`, which has room for QuotedBound(s.size())
// bytes; returns the end of what it wrote.
char* WriteQuote(char* out, std::string_view s);

// The most bytes of outside input (an answer head, a setting, a URL) that an
// error text quotes: a hostile peer must not make every log record huge.
inline constexpr size_t kMaxQuotedBytes = 200;

// The quoted form of `s`, or when `s` is longer than kMaxQuotedBytes, of its
// first bytes (never ending inside a UTF-8 sequence) followed by "..." after
// the closing quote: "GET /x HTTP/1.1 ..."...
std::string QuoteExcerpt(std::string_view s);

// `s` as it is, or its quoted form when it holds a character that form
// escapes other than '"' and '\\': a control or other non-printable
// character, or an invalid byte. For outside text shown on a terminal
// (what a server answered): its escape sequences cannot act on the
// terminal, and ordinary text stays byte for byte as it came.
std::string QuoteIfUnprintable(std::string_view s);

// The quoted form for people rather than for programs: the text between
// double quotes with its control characters, other non-printable characters
// and invalid bytes escaped as Quote escapes them, so nothing in it can act on
// a terminal, while '"' and '\\' stay as they are, so that a Windows path
// reads as it was typed: "C:\My Data\qa". It cannot always be read back
// (a literal "\n" and a line feed look alike): Quote is for that.
std::string QuoteForReader(std::string_view s);

// `s` as it is, or QuoteForReader(s) when it holds a character that form
// escapes: QuoteIfUnprintable for messages that may show a Windows path.
std::string QuoteForReaderIfUnprintable(std::string_view s);

// Whole seconds as duration text: "5s", "59s", "1m20s", "5m0s", "1h0m0s".
std::string FormatDuration(std::chrono::seconds d);

}  // namespace quorin

#endif  // QUORIN_BASE_TEXT_H_
