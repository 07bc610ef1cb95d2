/*
 * Tests the Windows command-line helpers: QuoteArg against exact expected text, Build's rule that
 * the program name is always quoted and never escaped, Split against worked examples of the
 * backslash and quote rules, and that Split gives back exactly what Build was given, including
 * awkward arguments.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::cmdline {
namespace {

TEST(QuoteArg, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless they precede a quote.
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"C:\\dir\\", "C:\\dir\\"},
      // A trailing backslash inside quotes is doubled so the quote closes.
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\ b", "\"a\\\\ b\""},
      // UTF-8 passes through untouched.
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"\xE4\xBD\xA0 \xE5\xA5\xBD", "\"\xE4\xBD\xA0 \xE5\xA5\xBD\""},
  };
  for (const Case& c : cases) {
    // Streaming c.in names the failing row in the message.
    EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
  }
}

TEST(Build, ProgramAlwaysQuotedArgumentsOnlyWhenNeeded) {
  // "verify" and "-c" stay bare; the last argument is quoted only because it holds a space.
  EXPECT_EQ(Build("C:\\Program Files\\frpc.exe",
                  {"verify", "-c", "C:\\a b\\frpc.toml"}),
            "\"C:\\Program Files\\frpc.exe\" verify -c \"C:\\a b\\frpc.toml\"");
  // Backslashes in the program name are never escaped, even at the end.
  EXPECT_EQ(Build("C:\\x\\", {}), "\"C:\\x\\\"");
  // The quote in the program name is dropped, giving "ab", and the empty argument becomes a pair
  // of quotes.
  EXPECT_EQ(Build("a\"b", {""}), "\"ab\" \"\"");
}

TEST(Split, DocumentedExamples) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("prog \"abc\" d e"), (V{"prog", "abc", "d", "e"}));
  // Three backslashes not followed by a quote stay literal, while the quotes around "e f" only
  // toggle quoting, so d"e f"g reads as de fg.
  EXPECT_EQ(Split("prog a\\\\\\b d\"e f\"g h"),
            (V{"prog", "a\\\\\\b", "de fg", "h"}));
  // Three backslashes before a quote: one backslash is kept and the odd one makes the quote
  // literal.
  EXPECT_EQ(Split("prog a\\\\\\\"b c d"), (V{"prog", "a\\\"b", "c", "d"}));
  // Four backslashes before a quote become two, and the quote then opens quoting, so the space in
  // "b c" is kept.
  EXPECT_EQ(Split("prog a\\\\\\\\\"b c\" d e"),
            (V{"prog", "a\\\\b c", "d", "e"}));
  // Runs of spaces and tabs separate arguments, and trailing blanks add no empty argument.
  EXPECT_EQ(Split("\"C:\\Program Files\\p.exe\"  \t x "),
            (V{"C:\\Program Files\\p.exe", "x"}));
  // The program name takes backslashes literally.
  EXPECT_EQ(Split("C:\\dir\\p.exe\" a"), (V{"C:\\dir\\p.exe\"", "a"}));
  // Each "" pair opens and closes quoting, so it yields one empty argument.
  EXPECT_EQ(Split("p \"\" \"\""), (V{"p", "", ""}));
}

TEST(Split, RoundTripsBuild) {
  const std::vector<std::string> args = {
      "",
      " ",
      "\"",
      "\\",
      "\\\\",
      "\\\"",
      "a\\",
      "a b\\",
      "a b\\\\",
      "\"\"",
      "x\"y\\\"z",
      "tab\tx",
      "nl\nx",
      "vt\vx",
      "-c",
      "C:\\Program Files (x86)\\frpc\\frpc.toml",
      "\\\\server\\share\\",
      "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E\\",
      "end\\\\\\\"",
  };
  std::vector<std::string> want = {"C:\\Program Files\\q\\frpc.exe"};
  want.insert(want.end(), args.begin(), args.end());
  // All arguments are tested in one line, and then each one alone below, so a fault in one
  // argument cannot hide behind its neighbours.
  EXPECT_EQ(Split(Build(want[0], args)), want);
  for (const std::string& a : args) {
    EXPECT_EQ(Split(Build("p", {a})), (std::vector<std::string>{"p", a})) << a;
  }
}

}  // namespace
}  // namespace quorin::cmdline
