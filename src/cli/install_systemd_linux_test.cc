/*
 * Runs install-systemd end to end through the command dispatcher, with QUORIN_SYSTEMD_UNIT_DIR
 * pointed at a temporary directory so no unit lands in the system directory. One test writes and
 * then rewrites the unit, checking its text, mode and messages; the other checks each refused or
 * failed install leaves the unit directory empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/systemd_unit.h"
#include "platform/fs.h"
#include "support/run_main.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorin::cli {
namespace {

using Outcome = test::MainOutcome;

Outcome Install(std::vector<std::string> args) {
  args.insert(args.begin(), "install-systemd");
  return test::RunMain(std::move(args));
}

// The names in `dir`, to show that no temporary file is left beside the unit.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

class InstallSystemdLinuxTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  std::string units_ = tmp_.Join("units");
  // Declared after units_, so the variable is set from a path already computed.
  test::ScopedEnv unit_dir_{"QUORIN_SYSTEMD_UNIT_DIR", units_};
};

TEST_F(InstallSystemdLinuxTest, WritesTheUnitWithMode0644AndSaysWhatNext) {
  ASSERT_TRUE(fs::MakeDirs(units_, 0755));
  const std::string path = units_ + "/quorin-agent.service";
  const std::string data = tmp_.Join("data");
  // A restrictive umask must not make the unit unreadable for systemd.
  mode_t old_umask = ::umask(077);
  Outcome got =
      Install({"--binary", "/opt/q/quorin-agent", "--data-dir", data});
  ::umask(old_umask);

  auto unit = SystemdUnit({"/opt/q/quorin-agent", data, ""});
  ASSERT_TRUE(unit);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Wrote " + path + ":\n\n" + *unit +
                         "\nTo start the agent now and at every boot, run:\n"
                         "  systemctl daemon-reload && systemctl enable "
                         "--now quorin-agent\n");
  // No credential yet, so the note goes to the error stream though the status is 0.
  EXPECT_EQ(got.err, "note: " + data +
                         "/credential.json does not exist yet; enroll with "
                         "--data-dir " +
                         data + " before starting the service\n");
  EXPECT_EQ(fs::ReadFile(path).value_or(""), *unit);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Installing again replaces the unit and leaves nothing else behind.
  ASSERT_TRUE(fs::MakeDirs(data, 0700));
  // With a credential in place the second install prints no note.
  ASSERT_TRUE(fs::WriteFile(data + "/credential.json", "{}", 0600));
  got = Install({"--binary", "/opt/other/quorin-agent", "--data-dir", data});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(fs::ReadFile(path).value_or(""),
            SystemdUnit({"/opt/other/quorin-agent", data, ""}).value());
  // Only the unit remains, so the temporary file was renamed over the old one.
  EXPECT_EQ(Entries(units_), std::vector<std::string>{"quorin-agent.service"});
}

// Relative paths and an unknown user are usage errors, status 2, found before anything is written;
// a missing unit directory fails the write with status 1 and names the unit's path.
TEST_F(InstallSystemdLinuxTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    bool unit_dir_exists;
    int status;
    std::string err;
  } cases[] = {
      {{"--binary", "/opt/q/quorin-agent", "--data-dir", "data"},
       true,
       2,
       "install-systemd needs an absolute data directory, got \"data\"\n"},
      {{"--binary", "bin/quorin-agent", "--data-dir", "/var/lib/q"},
       true,
       2,
       "install-systemd needs an absolute agent binary path, got "
       "\"bin/quorin-agent\"\n"},
      {{"--data-dir", "/var/lib/q", "--user", "no such user"},
       true,
       2,
       "install-systemd found no user \"no such user\" on this system\n"},
      {{"--binary", "/opt/q/quorin-agent", "--data-dir", "/var/lib/q"},
       false,
       1,
       "write " + units_ +
           "/quorin-agent.service: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Each case starts without the unit directory and recreates it only when the case asks.
    std::filesystem::remove_all(units_);
    if (c.unit_dir_exists) {
      ASSERT_TRUE(fs::MakeDirs(units_, 0755));
    }
    Outcome got = Install(c.args);
    EXPECT_EQ(got.status, c.status) << c.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    if (c.unit_dir_exists) {
      EXPECT_EQ(Entries(units_).size(), 0u) << c.err;
    }
  }
}

}  // namespace
}  // namespace quorin::cli
