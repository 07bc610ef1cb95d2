// The wording of the scanner's syntax errors. Only a failed scan comes here:
// the token where the input broke is read again, slowly, to name what was
// found, what was wanted and the offset of the byte at fault.
#include "base/json_scan.h"

#include <string>
#include <string_view>

#include "base/text.h"

namespace quorin::json::detail {
namespace {

// A token as the error text describes it.
struct Token {
  bool Cut = false;         // the input ended inside it, or before it
  std::string_view Name;    // a whole token: "string literal", "'}'", ...
  std::string_view Fault;   // a broken one: what is wrong with it
  std::size_t FaultAt = 0;  // ... and the offset of the byte at fault
};

Token brokenAt(std::string_view fault, std::size_t at) {
  return Token{false, {}, fault, at};
}

Token cutShort() { return Token{true, {}, {}, 0}; }

Token named(std::string_view name) { return Token{false, name, {}, 0}; }

// ASCII's names of the control characters, which a string must escape.
constexpr std::string_view kControlNames[] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

std::string controlFault(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string code = std::string("U+00") + kHex[c >> 4] + kHex[c & 0xF];
  std::string out = "invalid string: control character " + code + " (" +
                    std::string(kControlNames[c]) + ") must be escaped to \\u" +
                    code.substr(2);
  static constexpr std::string_view kShort = "\b\t\n\f\r";
  if (const std::size_t i = kShort.find(static_cast<char>(c));
      i != kShort.npos) {
    out += " or \\";
    out += "btnfr"[i];
  }
  return out;
}

Token readString(std::string_view in, std::size_t i, std::string& fault) {
  for (++i; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"') return named("string literal");
    if (c < 0x20) {
      fault = controlFault(c);
      return brokenAt(fault, i);
    }
    if (c != '\\') continue;
    if (++i == in.size()) return cutShort();
    if (std::string_view("\"\\/bfnrt").find(in[i]) != std::string_view::npos) {
      continue;
    }
    if (in[i] != 'u') {
      return brokenAt("invalid string: forbidden character after backslash", i);
    }
    for (int k = 0; k < 4; ++k) {
      if (++i == in.size()) return cutShort();
      if (HexDigitValue(in[i]) < 0) {
        return brokenAt(
            "invalid string: '\\u' must be followed by 4 hex digits", i);
      }
    }
  }
  return cutShort();
}

Token readWord(std::string_view in, std::size_t i, std::string_view word,
               std::string_view name) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (i + k == in.size()) return cutShort();
    if (in[i + k] != word[k]) return brokenAt("invalid literal", i + k);
  }
  return named(name);
}

bool isDigitAt(std::string_view in, std::size_t i) {
  return i < in.size() && in[i] >= '0' && in[i] <= '9';
}

// A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
Token readNumber(std::string_view in, std::size_t i) {
  auto digits = [&](std::string_view fault) {
    if (i == in.size()) return cutShort();
    if (!isDigitAt(in, i)) return brokenAt(fault, i);
    while (isDigitAt(in, i)) ++i;
    return named("number literal");
  };
  if (in[i] == '-') ++i;
  Token t = named("number literal");
  if (i < in.size() && in[i] == '0') {
    ++i;  // a leading zero is the whole integer part
  } else {
    t = digits("invalid number; expected digit after '-'");
  }
  if (!t.Name.empty() && i < in.size() && in[i] == '.') {
    ++i;
    t = digits("invalid number; expected digit after '.'");
  }
  if (!t.Name.empty() && i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
    if (++i < in.size() && (in[i] == '+' || in[i] == '-')) {
      ++i;
      return digits("invalid number; expected digit after exponent sign");
    }
    return digits("invalid number; expected '+', '-', or digit after exponent");
  }
  return t;
}

// The token at `at`; `fault` holds a fault text that is not a literal.
Token readToken(std::string_view in, std::size_t at, std::string& fault) {
  if (at == in.size()) return cutShort();
  static constexpr std::string_view kPunctuation = "{}[]:,";
  static constexpr std::string_view kPunctuationNames[] = {"'{'", "'}'", "'['",
                                                           "']'", "':'", "','"};
  if (const std::size_t i = kPunctuation.find(in[at]); i != kPunctuation.npos) {
    return named(kPunctuationNames[i]);
  }
  switch (in[at]) {
    case '"':
      return readString(in, at, fault);
    case 't':
      return readWord(in, at, "true", "true literal");
    case 'f':
      return readWord(in, at, "false", "false literal");
    case 'n':
      return readWord(in, at, "null", "null literal");
    default:
      if (in[at] == '-' || isDigitAt(in, at)) return readNumber(in, at);
      return brokenAt("invalid literal", at);
  }
}

std::string_view wantedName(Wanted wanted) {
  switch (wanted) {
    case Wanted::kKey:
      return "string literal";
    case Wanted::kColon:
      return "':'";
    case Wanted::kObjectNext:
      return "'}'";
    case Wanted::kArrayNext:
      return "']'";
    default:
      return "'[', '{', or a literal";
  }
}

}  // namespace

std::string SyntaxError(std::string_view input, std::size_t at, Wanted wanted) {
  std::string fault;
  const Token t = readToken(input, at, fault);
  if (t.Cut) return "json: unexpected end of JSON input";
  const std::size_t offset = t.Name.empty() ? t.FaultAt : at;
  if (wanted == Wanted::kEnd) {
    return "json: unexpected content after the JSON value at offset " +
           std::to_string(offset);
  }
  std::string out =
      "json: syntax error at offset " + std::to_string(offset) + ": ";
  if (t.Name.empty()) {
    out += t.Fault;
    if (wanted == Wanted::kValue) return out;
  } else {
    out += "unexpected ";
    out += t.Name;
  }
  out += "; expected ";
  out += wantedName(wanted);
  return out;
}

std::string NumberText(std::string_view digits) {
  std::string out = "number ";
  out.append(digits.substr(0, kMaxQuotedBytes));
  if (digits.size() > kMaxQuotedBytes) out += "...";
  return out;
}

}  // namespace quorin::json::detail
