#include "base/ansi.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

using namespace std::string_literals;

// frpc's log lines: the reset of one line's colour comes after its line feed.
const std::string kLoginLine =
    "\x1b[1;34m2026-12-17 23:33:48.519 [I] [client/service.go:328] "
    "[f7e4c842fd031a0c] login to server success, get run id "
    "[f7e4c842fd031a0c]\n\x1b[0m";
const std::string kLoginText =
    "2026-12-17 23:33:48.519 [I] [client/service.go:328] [f7e4c842fd031a0c] "
    "login to server success, get run id [f7e4c842fd031a0c]\n";

struct Case {
  std::string name, in, out;
};

// Joins pieces by appending, which GCC 12's -Wrestrict takes no issue with
// (it does with "literal" + std::string).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) s.append(p);
  return s;
}

std::vector<Case> cases() {
  const size_t max = AnsiStripper::kMaxSequence;
  return {
      {"empty", "", ""},
      {"plain text, UTF-8, controls", "a\tb\r\n\xc3\xa9\xe4\xb8\xad\x00z"s,
       "a\tb\r\n\xc3\xa9\xe4\xb8\xad\x00z"s},
      {"frpc line", kLoginLine, kLoginText},
      {"CSI forms", "a\x1b[mb\x1b[38;5;208mc\x1b[?25ld\x1b[1 qe\x1b[15~f",
       "abcdef"},
      {"OSC ended by BEL", "a\x1b]0;t\xc3\xa9tle\ab", "ab"},
      {"OSC ended by ST", "a\x1b]8;;http://x/\x1b\\b\x1b]8;;\x1b\\c", "abc"},
      // In octal, as the hex form would take the letter after ESC in.
      {"other sequences", "a\033Mb\0337c\0338d\033(Be\033#8f\033cg", "abcdefg"},
      // Broken off: the byte that breaks the sequence is text.
      {"ESC then line feed", "a\x1b\nb", "a\nb"},
      {"ESC then UTF-8", "\x1b\xc3\xa9", "\xc3\xa9"},
      {"ESC ESC", "a\x1b\x1b[0mb", "ab"},
      {"CSI broken by line feed", "a\x1b[1;\nb", "a\nb"},
      {"CSI broken by ESC", "a\x1b[1;\x1b[0mb", "ab"},
      {"intermediate broken by DEL", "a\033(\177b", "a\177b"},
      {"OSC broken by line feed", "a\x1b]0;title\nb", "a\nb"},
      {"OSC broken by ESC", "a\x1b]0;title\x1b[1mb", "ab"},
      {"ESC at the end", "ab\x1b", "ab"},
      {"CSI at the end", "ab\x1b[1;3", "ab"},
      // Given up after kMaxSequence bytes: ESC '[' and max - 2 digits are
      // dropped, the rest of the digits and the final byte kept.
      {"long CSI", join({"a\x1b[", std::string(max + 8, '1'), "mb"}),
       join({"a", std::string(10, '1'), "mb"})},
      {"CSI of the longest length",
       join({"a\x1b[", std::string(max - 3, '1'), "mb"}), "ab"},
      {"long OSC", join({"a\x1b]0;", std::string(max, 'x'), "\ab"}),
       join({"a", std::string(4, 'x'), "\ab"})},
  };
}

TEST(AnsiStripperTest, WholeChunks) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiStripper().Strip(c.in), c.out);
  }
}

// However the text is cut into chunks, the output is the same.
TEST(AnsiStripperTest, EveryCutIntoTwoChunksAndByteByByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      AnsiStripper s;
      std::string out;
      s.Append(std::string_view(c.in).substr(0, cut), &out);
      s.Append(std::string_view(c.in).substr(cut), &out);
      ASSERT_EQ(out, c.out) << "cut at " << cut;
    }
    AnsiStripper s;
    std::string out;
    for (char ch : c.in) s.Append(std::string_view(&ch, 1), &out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(AnsiStripperTest, LinesAcrossChunksAsFrpcWritesThem) {
  AnsiStripper s;
  std::string out;
  s.Append(kLoginLine.substr(0, kLoginLine.size() - 4), &out);
  s.Append("\x1b[0m\x1b[1;33m2026-12-17 23:33:49.001 [W] retry\n\x1b", &out);
  s.Append("[0m", &out);
  EXPECT_EQ(out, kLoginText + "2026-12-17 23:33:49.001 [W] retry\n");
}

class FailingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Fail("disk full"); }
};

TEST(AnsiStripWriterTest, WritesTheTextAndPassesErrorsOn) {
  StringWriter sink;
  AnsiStripWriter w(&sink);
  ASSERT_TRUE(w.Write(kLoginLine.substr(0, 3)));
  ASSERT_TRUE(w.Write(kLoginLine.substr(3)));
  ASSERT_TRUE(w.Write("\x1b[1;34mnext\n"));
  EXPECT_EQ(sink.text(), kLoginText + "next\n");

  FailingWriter failing;
  AnsiStripWriter f(&failing);
  auto st = f.Write("text\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

TEST(ControlFilterTest, OnlyTextAndColoursReachTheTerminal) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string in;
    std::string colours;  // with colour sequences kept
    std::string plain;    // without
  };
  const Case cases[] = {
      {"text, tab and line feed", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"a colour", "\x1b[1;34mx\x1b[0m", "\x1b[1;34mx\x1b[0m",
       fffd + "[1;34mx" + fffd + "[0m"},
      {"cursor and title sequences", "\x1b[2J\x1b]0;t\a", fffd + "[2J" + fffd +
       "]0;t" + fffd, fffd + "[2J" + fffd + "]0;t" + fffd},
      {"carriage return, DEL", "a\rb\x7f", "a" + fffd + "b" + fffd,
       "a" + fffd + "b" + fffd},
      {"C1 CSI encoded and bare", "\xC2\x9B" "31m\x9B", fffd + "31m" + fffd,
       fffd + "31m" + fffd},
      {"UTF-8 kept, bad bytes not", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 " + fffd,
       "caf\xC3\xA9 " + fffd},
      // (A line start that could still become "time=" waits.)
      {"a line cannot pass for a record",
       "[x\ntime=1 level=WARN msg=FORGED\r\xC2\x9B" "31m]\ntim\ntime",
       "[x\n" + fffd + "time=1 level=WARN msg=FORGED" + fffd + fffd +
           "31m]\ntim\n",
       "[x\n" + fffd + "time=1 level=WARN msg=FORGED" + fffd + fffd +
           "31m]\ntim\n"},
      {"from the first line on", "time=x", fffd + "time=x",
       fffd + "time=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool colours : {true, false}) {
      const std::string& want = colours ? c.colours : c.plain;
      std::string whole;
      ControlFilter(colours).Append(c.in, &whole);
      EXPECT_EQ(whole, want);
      // However the input is cut, the same comes out.
      for (size_t cut = 0; cut <= c.in.size(); ++cut) {
        ControlFilter f(colours);
        std::string out;
        f.Append(c.in.substr(0, cut), &out);
        f.Append(c.in.substr(cut), &out);
        EXPECT_EQ(out, want) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace quorin
