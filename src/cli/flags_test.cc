/*
 * Drives FlagSet through the enroll and status option sets and checks, for each case, where the
 * values land, which arguments remain, the exit status and the exact text on the error stream.
 * Every case builds a fresh fixture, so no parse sees values or output left by another. The
 * listings are compared byte for byte, which pins down the sort order, the single dash and the
 * tab-indented help lines.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::cli {
namespace {

// Printed after the message of every usage error and alone for a help request; data-dir comes
// first although it is declared last.
constexpr char kListing[] =
    "Usage of enroll:\n"
    "  -data-dir string\n    \tAgent data directory\n"
    "  -server string\n    \tQuorin server base URL\n"
    "  -token string\n    \tOne-time enrollment token\n";

// The enroll options, declared out of order to show that the listing sorts.
struct Fixture {
  StringWriter err;
  std::string server, token, data_dir;
  FlagSet flags{"enroll", &err};
  Fixture() {
    flags.String("token", "One-time enrollment token", &token);
    flags.String("server", "Quorin server base URL", &server);
    flags.String("data-dir", "Agent data directory", &data_dir);
  }
  ParseOutcome Parse(const std::vector<std::string>& args) {
    return flags.Parse(args);
  }
};

// Every case parses cleanly and silently. '-token=t=u' splits at the first '=' only, a text option
// always takes the next argument even when it starts with a dash, a repeated option keeps its last
// value, and a lone '-' or an empty argument stops parsing and stays, while '--' is dropped.
TEST(FlagSetTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string server, token;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "s", "--token", "t"}, "s", "t", {}},
      {{"--server=s", "-token=t=u"}, "s", "t=u", {}},
      {{"--server=", "-token", ""}, "", "", {}},
      {{"--token", "-server"},
       "",
       "-server",
       {}},  // next argument, dash or not
      {{"-server", "a", "-server", "b"}, "b", "", {}},
      {{"-server", "s", "word", "--token", "t"},
       "s",
       "",
       {"word", "--token", "t"}},
      {{"--", "--token", "t"}, "", "", {"--token", "t"}},
      {{"-", "--token", "t"}, "", "", {"-", "--token", "t"}},
      {{""}, "", "", {""}},
      {{}, "", "", {}},
  };
  // A fresh fixture per case keeps unset options at the empty text the expectations rely on.
  for (const Case& c : cases) {
    Fixture f;
    ParseOutcome out = f.Parse(c.args);
    EXPECT_TRUE(out.Ok);
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.token, c.token);
    EXPECT_EQ(
        std::vector<std::string>(f.flags.Args().begin(), f.flags.Args().end()),
        c.rest);
    EXPECT_EQ(f.err.text(), "");
  }
}

// A help word stops the parse where it stands, so the '--token t' after it is never stored; '-h=1'
// counts as a help request too.
TEST(FlagSetTest, HelpRequestsPrintTheListingAndSucceed) {
  for (const char* help : {"-h", "-help", "--h", "--help", "-h=1"}) {
    Fixture f;
    ParseOutcome out = f.Parse({"--server", "s", help, "--token", "t"});
    EXPECT_FALSE(out.Ok) << help;
    EXPECT_EQ(out.ExitStatus, 0) << help;
    EXPECT_EQ(f.err.text(), kListing) << help;
    EXPECT_EQ(f.token, "") << help;
  }
}

// The message always shows one dash, whatever was typed. Names are case-sensitive, a text option
// at the end lacks its argument, and three dashes or an empty name before '=' is bad syntax.
TEST(FlagSetTest, UsageErrorsPrintMessageAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"--Server", "s"}, "flag provided but not defined: -Server"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"-token", "t", "-server"}, "flag needs an argument: -server"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ParseOutcome out = f.Parse(c.args);
    EXPECT_FALSE(out.Ok) << c.message;
    EXPECT_EQ(out.ExitStatus, 2) << c.message;
    EXPECT_EQ(f.err.text(), c.message + "\n" + kListing);
  }
}

// What a blank in an unquoted path leaves behind after the options; the
// first word left is named as typed, one backslash for one.
TEST(FlagSetTest, OptionsOnlyRefusesWordsLeftAfterThem) {
  // The hint ends the message; unlike a Parse error, no listing follows.
  const std::string hint = " (put quotes around a path that contains spaces)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
  } cases[] = {
      {{"--data-dir", "C:\\My Data\\qa"}, ""},
      {{"--data-dir", "C:\\My", "Data\\qa"},
       "unexpected argument \"Data\\qa\"" + hint},
      {{"--data-dir", "/srv/My", "Data/qa", "--token", "t"},
       "unexpected argument \"Data/qa\"" + hint},
      {{"--", "--token"}, "unexpected argument \"--token\"" + hint},
      {{"-"}, "unexpected argument \"-\"" + hint},
      {{""}, "unexpected argument \"\"" + hint},
      {{"a\x1b]0;x\a", "b"}, "unexpected argument \"a\\x1b]0;x\\a\"" + hint},
      {{"--"}, ""},
      {{}, ""},
  };
  // A lone '--' leaves nothing and is accepted, while '--token' after '--' is a leftover word;
  // bytes such as \x1b and \a in a word are named as escapes.
  for (const Case& c : cases) {
    Fixture f;
    ParseOutcome out = f.flags.ParseOptionsOnly(c.args);
    EXPECT_EQ(out.Ok, c.err.empty()) << c.err;
    EXPECT_EQ(out.ExitStatus, c.err.empty() ? 0 : 2) << c.err;
    EXPECT_EQ(f.err.text(), c.err);
  }
  // Option errors and help requests come first, as Parse gives them.
  using Args = std::vector<std::string>;
  // Parse's own errors and help requests win over a leftover word: RefuseArgs is never reached.
  Fixture f;
  EXPECT_EQ(f.flags.ParseOptionsOnly(Args{"--bad", "word"}).ExitStatus, 2);
  EXPECT_EQ(f.err.text(),
            "flag provided but not defined: -bad\n" + std::string(kListing));
  Fixture help;
  EXPECT_EQ(help.flags.ParseOptionsOnly(Args{"-h", "word"}).ExitStatus, 0);
  EXPECT_EQ(help.err.text(), kListing);
}

// Each line of a help text gets the same four spaces and tab.
TEST(FlagSetTest, MultiLineHelpKeepsItsIndentation) {
  StringWriter err;
  std::string v;
  FlagSet flags("x", &err);
  flags.String("opt", "first\nsecond", &v);
  flags.PrintUsage();
  EXPECT_EQ(err.text(),
            "Usage of x:\n  -opt string\n    \tfirst\n    \tsecond\n");
}

// A text option beside a boolean one, as `status` has them.
struct BoolFixture {
  StringWriter err;
  std::string data_dir;
  // Starts false, which Bool keeps unless the option is given.
  bool json = false;
  FlagSet flags{"status", &err};
  BoolFixture() {
    flags.Bool("json", "Print the status as one JSON object", &json);
    flags.String("data-dir", "Agent data directory", &data_dir);
  }
  ParseOutcome Parse(const std::vector<std::string>& args) {
    return flags.Parse(args);
  }
  std::vector<std::string> rest() const {
    return {flags.Args().begin(), flags.Args().end()};
  }
};

// A boolean option is listed by its name alone, with no type word.
constexpr char kBoolListing[] =
    "Usage of status:\n"
    "  -data-dir string\n    \tAgent data directory\n"
    "  -json\n    \tPrint the status as one JSON object\n";

// '--json false' leaves 'false' as a word, and after '--data-dir' the word '--json' is the
// directory's value, so json stays false; a later '--json=false' overrides an earlier '--json'.
TEST(FlagSetBoolTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--json"}, true, {}},
      {{"-json", "--data-dir", "d"}, true, {}},
      {{"--json", "--json=false"}, false, {}},
      // The next argument is never the value, whatever it says.
      {{"--json", "false"}, true, {"false"}},
      {{"--json", "--", "x"}, true, {"x"}},
      {{"--data-dir", "--json"}, false, {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    BoolFixture f;
    ParseOutcome out = f.Parse(c.args);
    EXPECT_TRUE(out.Ok);
    EXPECT_EQ(f.json, c.json) << c.args.size();
    EXPECT_EQ(f.rest(), c.rest);
    EXPECT_EQ(f.err.text(), "");
  }
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    BoolFixture f;
    EXPECT_TRUE(f.Parse({std::string("--json=") + yes}).Ok);
    EXPECT_TRUE(f.json) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    BoolFixture f;
    // Starts true so that only a parsed false passes.
    f.json = true;
    EXPECT_TRUE(f.Parse({std::string("-json=") + no}).Ok);
    EXPECT_FALSE(f.json) << no;
  }
}

// Only the six spellings of each case above are accepted after '='; an empty value, a leading
// blank or 'tRUE' is a usage error with the value quoted and escaped.
TEST(FlagSetBoolTest, BadValuesPrintMessageAndListing) {
  struct Case {
    std::string arg, message;
  } cases[] = {
      {"--json=yes", R"(invalid boolean value "yes" for -json: parse error)"},
      {"--json=tRUE", R"(invalid boolean value "tRUE" for -json: parse error)"},
      {"-json=", R"(invalid boolean value "" for -json: parse error)"},
      {"--json= 1", R"(invalid boolean value " 1" for -json: parse error)"},
      {"--json=a\"\x1b",
       R"(invalid boolean value "a\"\x1b" for -json: parse error)"},
  };
  for (const Case& c : cases) {
    BoolFixture f;
    ParseOutcome out = f.Parse({c.arg});
    EXPECT_FALSE(out.Ok) << c.arg;
    EXPECT_EQ(out.ExitStatus, 2) << c.arg;
    EXPECT_EQ(f.err.text(), c.message + "\n" + kBoolListing);
    EXPECT_FALSE(f.json);
  }
  // The boolean does not take '-h' as its value, so the help request still counts.
  BoolFixture help;
  EXPECT_EQ(help.Parse({"--json", "-h"}).ExitStatus, 0);
  EXPECT_EQ(help.err.text(), kBoolListing);
}

}  // namespace
}  // namespace quorin::cli
