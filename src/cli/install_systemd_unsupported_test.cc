/*
 * On builds without systemd, install-systemd exits with 2 and writes only the unsupported message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quorin::cli {
namespace {

TEST(InstallSystemdTest, OnlySupportedOnLinux) {
  const std::vector<std::vector<std::string>> cases = {
      {"quorin-agent", "install-systemd"},
      {"quorin-agent", "install-systemd", "--user", "x", "--binary=/b"},
  };
  for (const auto& args : cases) {
    StringWriter out, err;
    // The options are parsed first, so valid ones do not change the answer.
    EXPECT_EQ(Main(args, {&out, &err}), 2);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "install-systemd is only supported on Linux\n");
  }
}

}  // namespace
}  // namespace quorin::cli
