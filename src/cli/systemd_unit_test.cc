/*
 * Tests the systemd unit builder and its two quoting helpers against fixed expectations. One test
 * pins the whole unit text for a typical spec. Another checks only the lines that vary with the
 * inputs, searching for each whole line. A third runs both quoting functions on the same words
 * side by side. The last checks that each refused spec gives its exact error text.
 */
#include "cli/systemd_unit.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::cli {
namespace {

// Pins every byte of the unit: a non-empty user adds the User= line, and a data directory outside
// /home, /root and /run/user adds ProtectHome=read-only.
TEST(SystemdUnitTest, WholeText) {
  auto unit = SystemdUnit(
      {"/usr/local/bin/quorin-agent", "/var/lib/quorin-agent", "quorin"});
  ASSERT_TRUE(unit) << unit.error().text();
  EXPECT_EQ(*unit,
            "# quorin-agent, started at boot and restarted whenever it ends.\n"
            "# Written by \"quorin-agent install-systemd\"; run that again to "
            "change it.\n"
            "[Unit]\n"
            "Description=quorin-agent tunnel agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/local/bin/quorin-agent run --data-dir "
            "/var/lib/quorin-agent\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "User=quorin\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=/var/lib/quorin-agent\n"
            "ProtectHome=read-only\n"
            "PrivateTmp=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The lines that vary with the unit's inputs; everything else is fixed (above).
TEST(SystemdUnitTest, LinesThatVaryWithTheInputs) {
  // exec, rw and user are the expected values after ExecStart=, ReadWritePaths= and User=, already
  // quoted as they appear in the unit. An empty user means no User= line at all, and protect_home
  // says whether ProtectHome=read-only is expected.
  struct Case {
    SystemdUnitSpec spec;
    std::string exec, rw, user;
    bool protect_home;
  } cases[] = {
      // Root: no User= line; a data directory in a home tree stays writable.
      {{"/opt/q/quorin-agent", "/root/.config/quorin-agent", ""},
       "/opt/q/quorin-agent run --data-dir /root/.config/quorin-agent",
       "/root/.config/quorin-agent",
       "",
       false},
      {{"/opt/q/quorin-agent", "/home/ann/.config/quorin-agent", "ann"},
       "/opt/q/quorin-agent run --data-dir /home/ann/.config/quorin-agent",
       "/home/ann/.config/quorin-agent",
       "ann",
       false},
      // /homework is not in /home.
      {{"/opt/q/quorin-agent", "/homework/q", ""},
       "/opt/q/quorin-agent run --data-dir /homework/q",
       "/homework/q",
       "",
       true},
      // Cleaned: no doubled or trailing separators, no dot elements.
      {{"/opt//q/./bin/../quorin-agent", "/var/lib/q/", ""},
       "/opt/q/quorin-agent run --data-dir /var/lib/q",
       "/var/lib/q",
       "",
       true},
      // Blanks, quotes, specifiers and variables in the paths.
      {{"/opt/My Apps/$5/quorin-agent", "/srv/100% \"data\"/$HOME", "svc%1"},
       "\"/opt/My Apps/$5/quorin-agent\" run --data-dir "
       "\"/srv/100%% \\\"data\\\"/$$HOME\"",
       "\"/srv/100%% \\\"data\\\"/$HOME\"",
       "svc%%1",
       true},
  };
  for (const Case& c : cases) {
    auto unit = SystemdUnit(c.spec);
    ASSERT_TRUE(unit) << unit.error().text();
    // Each expected value is searched for between newlines, so a line that merely begins with it
    // does not pass.
    EXPECT_NE(unit->find("\nExecStart=" + c.exec + "\n"), std::string::npos)
        << *unit;
    EXPECT_NE(unit->find("\nReadWritePaths=" + c.rw + "\n"), std::string::npos)
        << *unit;
    // With no user, the first "\nUser=" search must find nothing; otherwise it must land on the
    // expected whole line, so a different User= value placed earlier also fails.
    EXPECT_EQ(unit->find("\nUser="),
              c.user.empty() ? std::string::npos
                             : unit->find("\nUser=" + c.user + "\n"))
        << *unit;
    EXPECT_EQ(unit->find("\nProtectHome=read-only\n") != std::string::npos,
              c.protect_home)
        << *unit;
  }
}

// Both helpers get each word. They differ only in '$', which QuoteExecArg doubles and
// QuoteUnitPath keeps single; '%' is doubled by both, even inside quotes ("/50%" gives "/50%%").
// UTF-8 bytes stay bare, while blanks, tabs, quotes, braces and ';' force double quotes. An empty
// word becomes "" because a bare word needs at least one byte.
TEST(SystemdUnitTest, Quoting) {
  struct Case {
    std::string word, exec, path;
  } cases[] = {
      {"/usr/bin/quorin-agent", "/usr/bin/quorin-agent",
       "/usr/bin/quorin-agent"},
      {"/a-b_c.d/e+f,g:h@i=j", "/a-b_c.d/e+f,g:h@i=j", "/a-b_c.d/e+f,g:h@i=j"},
      {"/données/数据", "/données/数据", "/données/数据"},
      {"/a b", "\"/a b\"", "\"/a b\""},
      {"/a\tb", "\"/a\tb\"", "\"/a\tb\""},
      {"/it's", "\"/it's\"", "\"/it's\""},
      {"/say \"hi\"", "\"/say \\\"hi\\\"\"", "\"/say \\\"hi\\\"\""},
      {"/back\\slash", "\"/back\\\\slash\"", "\"/back\\\\slash\""},
      {"/semi;colon", "\"/semi;colon\"", "\"/semi;colon\""},
      {"/50%", "/50%%", "/50%%"},
      {"/$USER/$HOME", "/$$USER/$$HOME", "/$USER/$HOME"},
      {"/${HOME}", "\"/$${HOME}\"", "\"/${HOME}\""},
      {"/%h and $x", "\"/%%h and $$x\"", "\"/%%h and $x\""},
      {"", "\"\"", "\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteExecArg(c.word), c.exec) << c.word;
    EXPECT_EQ(QuoteUnitPath(c.word), c.path) << c.word;
  }
}

// Every spec here must fail, and the message must name the input at fault, shown with escapes (a
// newline as \n, byte 0xff as \xff). Each case breaks only one input, so the order of the checks
// in SystemdUnit does not decide which message appears.
TEST(SystemdUnitTest, RefusesWhatAUnitCannotCarry) {
  struct Case {
    SystemdUnitSpec spec;
    std::string error;
  } cases[] = {
      {{"quorin-agent", "/var/lib/q", ""},
       "install-systemd needs an absolute agent binary path, got "
       "\"quorin-agent\""},
      {{"", "/var/lib/q", ""},
       "install-systemd needs an absolute agent binary path, got \"\""},
      {{"/usr/bin/quorin-agent", "data", ""},
       "install-systemd needs an absolute data directory, got \"data\""},
      // Paths are quoted for people: one backslash shows as one.
      {{"/usr/bin/quorin-agent", "C:\\ProgramData\\q", ""},
       "install-systemd needs an absolute data directory, got "
       "\"C:\\ProgramData\\q\""},
      {{"/usr/bin/quorin-agent", "", ""},
       "install-systemd needs an absolute data directory, got \"\""},
      {{"/usr/bin/quorin-agent", "/var/lib/q\nExecStartPre=/bin/sh", ""},
       "install-systemd cannot put this data directory into a unit (control "
       "characters or bytes that are not UTF-8): "
       "\"/var/lib/q\\nExecStartPre=/bin/sh\""},
      {{"/opt/\"q\"/quorin-agent", "/var/lib/q", ""},
       "install-systemd cannot put this agent binary path into a unit "
       "(systemd refuses quotes and backslashes in a program path): "
       "\"/opt/\"q\"/quorin-agent\""},
      {{"/opt/q\\/quorin-agent", "/var/lib/q", ""},
       "install-systemd cannot put this agent binary path into a unit "
       "(systemd refuses quotes and backslashes in a program path): "
       "\"/opt/q\\/quorin-agent\""},
      {{"/usr/bin/quorin-\xff", "/var/lib/q", ""},
       "install-systemd cannot put this agent binary path into a unit "
       "(control characters or bytes that are not UTF-8): "
       "\"/usr/bin/quorin-\\xff\""},
      {{"/usr/bin/quorin-agent", "/var/lib/q", "a b"},
       "install-systemd cannot put this user name into a unit: \"a b\""},
      {{"/usr/bin/quorin-agent", "/var/lib/q", "root\nUser=x"},
       "install-systemd cannot put this user name into a unit: "
       "\"root\\nUser=x\""},
  };
  for (const Case& c : cases) {
    auto unit = SystemdUnit(c.spec);
    // On an unexpected success the unit text is printed, to show what got through.
    ASSERT_FALSE(unit) << *unit;
    EXPECT_EQ(unit.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quorin::cli
