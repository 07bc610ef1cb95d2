#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::cli {
namespace {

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
  for (const Case& c : cases) {
    Fixture f;
    ParseOutcome out = f.Parse(c.args);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.token, c.token);
    EXPECT_EQ(
        std::vector<std::string>(f.flags.Args().begin(), f.flags.Args().end()),
        c.rest);
    EXPECT_EQ(f.err.text(), "");
  }
}

TEST(FlagSetTest, HelpRequestsPrintTheListingAndSucceed) {
  for (const char* help : {"-h", "-help", "--h", "--help", "-h=1"}) {
    Fixture f;
    ParseOutcome out = f.Parse({"--server", "s", help, "--token", "t"});
    EXPECT_FALSE(out.ok) << help;
    EXPECT_EQ(out.exit_status, 0) << help;
    EXPECT_EQ(f.err.text(), kListing) << help;
    EXPECT_EQ(f.token, "") << help;
  }
}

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
    EXPECT_FALSE(out.ok) << c.message;
    EXPECT_EQ(out.exit_status, 2) << c.message;
    EXPECT_EQ(f.err.text(), c.message + "\n" + kListing);
  }
}

TEST(FlagSetTest, MultiLineHelpKeepsItsIndentation) {
  StringWriter err;
  std::string v;
  FlagSet flags("x", &err);
  flags.String("opt", "first\nsecond", &v);
  flags.PrintUsage();
  EXPECT_EQ(err.text(),
            "Usage of x:\n  -opt string\n    \tfirst\n    \tsecond\n");
}

}  // namespace
}  // namespace quorin::cli
