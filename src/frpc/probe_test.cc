#include "frpc/probe.h"

#include <gtest/gtest.h>

#include "support/fake_frpc.h"

namespace quorin::frpc {
namespace {

using namespace std::chrono_literals;

class ProbeTest : public test::FakeFrpcTest {};

TEST_F(ProbeTest, VersionFromOutputOrEmpty) {
  struct Case {
    const char* control;
    const char* want;
    std::chrono::milliseconds limit = kProbeLimit;
  } cases[] = {
      {"", "0.70.0"},
      {"version.output=frp client\\r\\nfrpc version v0.58.0-rc.1\\r\\n\n",
       "0.58.0-rc.1"},
      {"version.output=no version here\\n\n", ""},
      // A version on a failed run does not count.
      {"version.exit=3\n", ""},
      {"version.delay_ms=forever\n", "", 300ms},
  };
  for (const Case& c : cases) {
    Control(c.control);
    EXPECT_EQ(ProbeVersion(frpc_, c.limit), c.want) << c.control;
  }
}

TEST_F(ProbeTest, MissingProgramGivesEmptyVersion) {
  EXPECT_EQ(ProbeVersion(Path("no-such-frpc")), "");
}

}  // namespace
}  // namespace quorin::frpc
