#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace quorin {
namespace {

using namespace std::string_literals;

TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\x00"s, 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xe4\xb8\xad", 0x4E2D, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      // Invalid: each is one character of size 1.
      {"\x80", kReplacementChar, 1, false},
      {"\xbf", kReplacementChar, 1, false},
      {"\xc0\x80", kReplacementChar, 1, false},          // overlong NUL
      {"\xc1\xbf", kReplacementChar, 1, false},          // overlong
      {"\xe0\x80\x80", kReplacementChar, 1, false},      // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},      // overlong
      {"\xf0\x80\x80\x80", kReplacementChar, 1, false},  // overlong
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1, false},  // overlong
      {"\xed\xa0\x80", kReplacementChar, 1, false},      // surrogate D800
      {"\xed\xbf\xbf", kReplacementChar, 1, false},      // surrogate DFFF
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // > U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xff", kReplacementChar, 1, false},
      {"\xc3", kReplacementChar, 1, false},          // truncated
      {"\xe4\xb8", kReplacementChar, 1, false},      // truncated
      {"\xf0\x9f\x98", kReplacementChar, 1, false},  // truncated
      {"\xc3x", kReplacementChar, 1, false},         // bad continuation
      {"\xe4\xb8x", kReplacementChar, 1, false},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.Rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.Size, c.size) << Quote(c.in);
    EXPECT_EQ(d.Valid, c.valid) << Quote(c.in);
  }
}

TEST(AppendRuneTest, RoundTrip) {
  const char32_t runes[] = {0,       'a',     0x7F,    0x80,   0x7FF,
                            0x800,   0xD7FF,  0xE000,  0xFFFD, 0xFFFF,
                            0x10000, 0x1F600, 0x10FFFF};
  for (char32_t r : runes) {
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s);
    EXPECT_TRUE(d.Valid) << static_cast<uint32_t>(r);
    EXPECT_EQ(d.Rune, r);
    EXPECT_EQ(d.Size, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, IsValidAndReplace) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"", true, ""},
      {"hello", true, "hello"},
      {"h\xc3\xa9llo \xe4\xb8\xad\xf0\x9f\x98\x80", true,
       "h\xc3\xa9llo \xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\xef\xbf\xbdz"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"x\xe4\xb8", false, "x\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.replaced) << Quote(c.in);
  }
}

// Validity as DecodeRune sees it, character by character.
bool ValidByRunes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.Valid) return false;
    i += d.Size;
  }
  return true;
}

// Every lead byte with every second byte, the longer forms with the edges of
// their later bytes, whole and cut short, alone and after eight ASCII bytes
// (which the word-at-a-time path skips); and ValidRuneSize on each.
TEST(Utf8Test, IsValidAgreesWithDecodeRune) {
  const unsigned char later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : later) {
        for (unsigned char b3 : {0x80, 0xBF, 0x41}) {
          const std::string seq = {static_cast<char>(b0), static_cast<char>(b1),
                                   static_cast<char>(b2),
                                   static_cast<char>(b3)};
          for (size_t n = 1; n <= 4; ++n) {
            const DecodedRune d = DecodeRune(seq.substr(0, n));
            ASSERT_EQ(ValidRuneSize(seq.substr(0, n)), d.Valid ? d.Size : 0)
                << Quote(seq.substr(0, n));
            for (const std::string& s :
                 {seq.substr(0, n), "12345678" + seq.substr(0, n) + "z"}) {
              ASSERT_EQ(IsValidUtf8(s), ValidByRunes(s)) << Quote(s);
            }
          }
          if (b0 < 0xE0) break;  // shorter forms: b2, b3 do not matter
        }
        if (b0 < 0xC0) break;
      }
    }
  }
}

// The texts a random walk over these pieces makes: ASCII, white space of
// every width, other multi-byte characters, and invalid bytes.
std::string RandomText(uint32_t& seed, size_t max_pieces) {
  static const std::string kPieces[] = {"a",
                                        "Z",
                                        " ",
                                        "\t",
                                        "\r",
                                        "\"",
                                        "\\",
                                        "\x01",
                                        "\x7f",
                                        "\xc2\xa0",
                                        "\xc3\x89",
                                        "\xe2\x80\x8a",
                                        "\xe3\x80\x80",
                                        "\xe2\x84\xaa",
                                        "\xf0\x90\x90\x80",
                                        "\xf0\x9f\x98\x80",
                                        "\xff",
                                        "\xe2\x80",
                                        "\xc2"};
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  std::string s;
  for (size_t n = next() % (max_pieces + 1); n > 0; --n) {
    s += kPieces[next() % std::size(kPieces)];
  }
  return s;
}

// TrimSpace, ToLower and Quote take shortcuts over ASCII; they must give
// what the character-by-character definitions give.
TEST(TextShortcutsTest, AgreeWithCharacterByCharacter) {
  uint32_t seed = 7;
  for (int round = 0; round < 20000; ++round) {
    const std::string s = RandomText(seed, 10);
    // Trim: from the first to the end of the last character that is
    // invalid or not white space.
    size_t begin = s.size(), end = 0;
    std::string lower, quoted = "\"";
    for (size_t i = 0; i < s.size();) {
      const DecodedRune d = DecodeRune(s.substr(i));
      if (!d.Valid || !IsSpace(d.Rune)) {
        if (begin == s.size()) begin = i;
        end = i + d.Size;
      }
      if (d.Valid) {
        AppendRune(lower, ToLowerRune(d.Rune));
      } else {
        lower += s[i];
      }
      const std::string one = Quote(s.substr(i, d.Size));
      quoted += one.substr(1, one.size() - 2);
      i += d.Size;
    }
    const std::string trimmed = begin < end ? s.substr(begin, end - begin) : "";
    ASSERT_EQ(TrimSpace(s), trimmed) << Quote(s);
    ASSERT_EQ(ToLower(s), lower) << Quote(s);
    ASSERT_EQ(Quote(s), quoted + "\"") << Quote(s);
    std::string appended = "x";
    AppendLower(appended, s);
    ASSERT_EQ(appended, "x" + lower) << Quote(s);
  }
}

TEST(IsSpaceTest, Set) {
  const char32_t spaces[] = {' ',    '\t',   '\n',   '\v',   '\f',   '\r',
                             0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  const char32_t others[] = {'a',    0,      0x1C,   0x1F,   0x7F,
                             0x84,   0x180E, 0x200B, 0x200C, 0x2060,
                             0xFEFF, 0x2027, 0xFFFD};
  for (char32_t r : others)
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
}

TEST(TrimSpaceTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\n", "abc"},
      {" a b ", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},                // U+00A0
      {"\xe3\x80\x80x\xe2\x80\x8a", "x"},        // U+3000, U+200A
      {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", ""},  // U+0085, U+2028/9
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // ZWSP kept
      {" \xff ", "\xff"},          // invalid byte kept
      {" \xe2\x80 ", "\xe2\x80"},  // truncated kept
      {"\xc2 ", "\xc2"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << Quote(in);
  }
}

TEST(ToLowerTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ABC xyz 123", "abc xyz 123"},
      {"WebSocket", "websocket"},
      {"\xe2\x84\xaa", "k"},                       // U+212A KELVIN SIGN
      {"\xc4\xb0", "i"},                           // U+0130
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ
      {"\xce\xa3\xce\xa9", "\xcf\x83\xcf\x89"},    // ΣΩ -> σω
      {"\xd0\x96", "\xd0\xb6"},                    // Ж
      {"\xe2\x84\xab", "\xc3\xa5"},                // U+212B ANGSTROM SIGN -> å
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},    // U+10400 -> U+10428
      {"\xc3\x9f", "\xc3\x9f"},                    // ß unchanged
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // invalid bytes kept
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToLower(in), want) << Quote(in);
  }
  EXPECT_EQ(ToLowerRune(0x1E9E), 0xDFu);  // capital sharp s
  EXPECT_EQ(ToLowerRune(0x3A3), 0x3C3u);
  EXPECT_EQ(ToLowerRune(0x3C3), 0x3C3u);
}

TEST(ToLowerTest, EveryNonAsciiWithAsciiLowerCase) {
  // Only these characters fold to ASCII under simple lower-casing.
  for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    const char32_t l = ToLowerRune(r);
    if (l < 0x80) {
      EXPECT_TRUE(r == 0x130 || r == 0x212A) << static_cast<uint32_t>(r);
    }
  }
}

TEST(IsPrintTest, Table) {
  const char32_t printable[] = {' ',     'a',    '~',    '!',    0xA1,
                                0xE9,    0x301,  0x4E2D, 0x20AC, 0x1F600,
                                0x10400, 0xFF01, 0x2010};
  for (char32_t r : printable)
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  const char32_t not_printable[] = {
      0,      '\t',   '\n',   0x7F,    0x80,     0x9F,    0xA0,
      0xAD,   0x2000, 0x200B, 0x2028,  0x3000,   0xFEFF,  0xE000,
      0xFFFF, 0xD800, 0x378,  0xE0001, 0x10FFFF, 0x110000};
  for (char32_t r : not_printable) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

TEST(QuoteTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\tools", R"("C:\\tools")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {"\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87",
       "\"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbf", R"("\uffff")"},          // noncharacter
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe4\xb8"
       "x",
       R"("\xe4\xb8x")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want);
  }
}

TEST(AsciiLowerTest, OnlyAsciiLettersChange) {
  // Bytes from 0x80 up (UTF-8 sequences, stray bytes) pass through unchanged,
  // whatever the C locale would make of them.
  EXPECT_EQ(AsciiLower("HTTP://Ex-AMPLE.Test:80/@Z[\\x"),
            "http://ex-ample.test:80/@z[\\x");
  EXPECT_EQ(AsciiLower("ÃTÃ© ÿÀZ"), "ÃtÃ© ÿÀz");
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch;
    EXPECT_EQ(AsciiLower(ch), want) << c;
  }
  EXPECT_TRUE(AsciiEqualFold("Content-LENGTH", "content-length"));
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_FALSE(AsciiEqualFold("chunked", "chunked "));
  EXPECT_FALSE(AsciiEqualFold("Ã", "Ã©"));  // not Unicode folding
}

TEST(QuoteExcerptTest, CutsLongValues) {
  // Joined by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" +
  // a std::string temporary.
  auto quoted = [](std::string_view inner, bool cut) {
    std::string q = "\"";
    q.append(inner).append(cut ? "\"..." : "\"");
    return q;
  };
  const std::string a198(198, 'a'), a199(199, 'a'), a200(200, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"a\nb", "\"a\\nb\""},
      {a200, quoted(a200, false)},
      {a200 + "b", quoted(a200, true)},
      {std::string(70000, 'a'), quoted(a200, true)},
      // A character across the cut is left out whole rather than split.
      {a199 + "\xc3\xa9z", quoted(a199, true)},
      {a198 + "\xe4\xb8\xad!", quoted(a198, true)},
      {a198 + "\xc3\xa9z", quoted(a198 + "\xc3\xa9", true)},
      // Invalid bytes at the cut are cut like any byte.
      {a199 + "\xff\xff", quoted(a199 + "\\xff", true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteExcerpt(c.in), c.want) << c.in.size();
  }
}

TEST(QuoteIfUnprintableTest, QuotesOnlyWhatWouldActOnATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      // Printable text, quotes and backslashes included, stays as it is.
      {"", ""},
      {"agent-1", "agent-1"},
      {"enroll failed: HTTP 403: \"used\" C:\\x",
       "enroll failed: HTTP 403: \"used\" C:\\x"},
      {"Z\xc3\xbcrich \xe4\xb8\xad", "Z\xc3\xbcrich \xe4\xb8\xad"},
      // Anything else makes the whole text quoted.
      {"a\x1b[2Jb", R"("a\x1b[2Jb")"},
      {"line\r\nnext", R"("line\r\nnext")"},
      {"tab\there", R"("tab\there")"},
      {"del\x7f", R"("del\x7f")"},
      {"c1 \xc2\x9b"
       "31m",
       R"("c1 \u009b31m")"},                      // C1 CSI
      {"bidi \xe2\x80\xae", R"("bidi \u202e")"},  // right-to-left override
      {"say \"x\"\x07", R"("say \"x\"\a")"},
      {"bad \xff", R"("bad \xff")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteIfUnprintable(in), want) << Quote(in);
  }
}

// Quotes and backslashes stay single, so a path reads as typed; what could
// act on a terminal is escaped as in the quoted form.
TEST(QuoteForReaderTest, EscapesOnlyWhatWouldActOnATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {R"(Data\qa)", R"("Data\qa")"},
      {R"(C:\My Data\)", R"("C:\My Data\")"},
      {R"(say "hi")", R"("say "hi"")"},
      {"Z\xc3\xbcrich \xe4\xb8\xad", "\"Z\xc3\xbcrich \xe4\xb8\xad\""},
      {"a\x1b[2Jb\\", R"("a\x1b[2Jb\")"},
      {"line\r\n\t\a\b\f\v\x7f", R"("line\r\n\t\a\b\f\v\x7f")"},
      {"c1 \xc2\x9b", R"("c1 \u009b")"},
      {"bidi \xe2\x80\xae", R"("bidi \u202e")"},
      {"tag \xf3\xa0\x80\x81", R"("tag \U000e0001")"},
      {"bad \xff\xc3", R"("bad \xff\xc3")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteForReader(in), want) << Quote(in);
  }
  // Only text that needs it is quoted at all.
  EXPECT_EQ(QuoteForReaderIfUnprintable(R"(C:\x "y")"), R"(C:\x "y")");
  EXPECT_EQ(QuoteForReaderIfUnprintable("C:\\x\n"), R"("C:\x\n")");
}

TEST(FormatDurationTest, Table) {
  using std::chrono::seconds;
  const std::pair<seconds, std::string> cases[] = {
      {seconds(0), "0s"},          {seconds(5), "5s"},
      {seconds(10), "10s"},        {seconds(40), "40s"},
      {seconds(59), "59s"},        {seconds(60), "1m0s"},
      {seconds(80), "1m20s"},      {seconds(160), "2m40s"},
      {seconds(300), "5m0s"},      {seconds(3599), "59m59s"},
      {seconds(3600), "1h0m0s"},   {seconds(3661), "1h1m1s"},
      {seconds(90061), "25h1m1s"}, {seconds(-5), "-5s"},
      {seconds(-80), "-1m20s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
  }
}

}  // namespace
}  // namespace quorin
