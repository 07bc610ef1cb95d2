#include "frpc/apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/validate.h"
#include "frpc/generate.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/fake_frpc.h"
#include "support/sample_config.h"

namespace quorin::frpc {
namespace {

using namespace std::chrono_literals;

config::AgentConfig Config(int64_t version) {
  config::AgentConfig c = test::SampleConfig(version);
  config::Tunnel t = test::SampleTunnel("t1");
  // The version shows in the text, so each generation is told apart.
  t.Name = "shop-v" + std::to_string(version);
  c.Tunnels = {t};
  return c;
}

config::ValidConfig Valid(int64_t version) {
  return config::Validate(Config(version)).value();
}

std::string Text(int64_t version) { return GenerateTOML(Valid(version)); }

bool IsWindows() { return std::string(env::OsName()) == "windows"; }

// The data directory's three files, "<absent>" for a missing one.
struct Files {
  std::string pending, active, backup;
  bool operator==(const Files&) const = default;
};

void PrintTo(const Files& f, std::ostream* os) {
  *os << "{pending=" << f.pending << ", active=" << f.active
      << ", backup=" << f.backup << "}";
}

class ApplyTest : public test::FakeFrpcTest {
 protected:
  void SetUp() override {
    test::FakeFrpcTest::SetUp();
    data_ = Path("data");
  }

  Result<std::string> Apply(int64_t version, const ApplyOptions& opts = {}) {
    return ApplyConfig(data_, Valid(version), frpc_, opts);
  }

  Files Disk() {
    return {Content("data/frpc.pending.toml"), Content("data/frpc.toml"),
            Content("data/frpc.toml.bak")};
  }
  void Seed(const std::string& active, const std::string& backup) {
    ASSERT_TRUE(fs::MakeDirs(data_, 0700));
    if (!active.empty()) Put("data/frpc.toml", active);
    if (!backup.empty()) Put("data/frpc.toml.bak", backup);
  }
  // Puts a non-empty directory where a file is expected: no rename or
  // remove can replace it, whoever runs the test.
  void Obstruct(const std::string& name) {
    ASSERT_TRUE(fs::MakeDirs(Path(name), 0700));
    Put(name + "/keep", "x");
  }

  std::string data_;
};

constexpr char kAbsent[] = "<absent>";

TEST_F(ApplyTest, FirstApplyCreatesPrivateDirectoryWithoutBackup) {
  Result<std::string> path = Apply(1);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, fs::JoinPath(data_, "frpc.toml"));
  EXPECT_EQ(Disk(), (Files{kAbsent, Text(1), kAbsent}));
  if (!IsWindows()) {
    namespace sfs = std::filesystem;
    EXPECT_EQ(sfs::status(data_).permissions(), sfs::perms::owner_all);
    EXPECT_EQ(sfs::status(*path).permissions(),
              sfs::perms::owner_read | sfs::perms::owner_write);
  }
}

TEST_F(ApplyTest, RotationKeepsOneGeneration) {
  ASSERT_TRUE(Apply(1));
  ASSERT_TRUE(Apply(2));
  EXPECT_EQ(Disk(), (Files{kAbsent, Text(2), Text(1)}));
  ASSERT_TRUE(Apply(3));
  EXPECT_EQ(Disk(), (Files{kAbsent, Text(3), Text(2)}));
}

TEST_F(ApplyTest, SuccessWithoutActiveFileKeepsOlderBackup) {
  Seed("", "older");
  ASSERT_TRUE(Apply(1));
  EXPECT_EQ(Disk(), (Files{kAbsent, Text(1), "older"}));
}

template <class C>
concept Appliable = requires(const C& c) {
  ApplyConfig(std::string(), c, std::string());
};

// An invalid or absent document cannot reach ApplyConfig at all: it takes
// only what Validate made, so no apply creates a directory or a file for
// such a document.
TEST(ApplyConfigTest, TakesOnlyValidatedConfigurations) {
  static_assert(Appliable<config::ValidConfig>);
  static_assert(!Appliable<config::AgentConfig>);
  static_assert(!Appliable<config::AgentConfig*>);
}

TEST_F(ApplyTest, RejectedFileStaysPendingAndRunningConfigStays) {
  Seed("old", "older");
  Control("verify.exit=1\nverify.output=line one\\nline two\n");
  Result<std::string> path = Apply(2);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(),
            "validate pending frpc config: frpc verify: exit status 1: "
            "line one\nline two");
  ASSERT_NE(path.error().cause(), nullptr);
  EXPECT_EQ(path.error().cause()->text().rfind("frpc verify: ", 0), 0u);
  EXPECT_EQ(Disk(), (Files{Text(2), "old", "older"}));

  // The loop's rollback finds the swap never started: frpc.toml is what
  // frpc runs on, and the older backup must not replace it.
  Result<RestoreResult> r = RestoreBackup(data_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Restored);
  EXPECT_EQ(r->Path, "");
  EXPECT_EQ(Disk(), (Files{Text(2), "old", "older"}));
}

TEST_F(ApplyTest, MissingProgramFailsBeforeRunning) {
  Seed("old", "");
  Result<std::string> path = ApplyConfig(data_, Valid(2), Path("no-such-frpc"));
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().text().starts_with(
      "validate pending frpc config: frpc binary: "))
      << path.error().text();
  EXPECT_TRUE(path.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(Disk(), (Files{Text(2), "old", kAbsent}));
}

TEST_F(ApplyTest, FileSystemFailuresLeaveTheTableOutcome) {
  // The data directory would have to be created below a regular file.
  Put("blocker", "not a directory");
  data_ = Path("blocker/data");
  ASSERT_FALSE(Apply(1));
  EXPECT_EQ(Content("blocker"), "not a directory");

  // The pending file cannot be opened.
  data_ = Path("data");
  Seed("old", "older");
  Obstruct("data/frpc.pending.toml");
  Result<std::string> path = Apply(2);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("frpc.pending.toml"), std::string::npos)
      << path.error().text();
  EXPECT_EQ(Content("data/frpc.toml"), "old");
  EXPECT_EQ(Content("data/frpc.toml.bak"), "older");
}

TEST_F(ApplyTest, BackupRenameFailureKeepsActiveFile) {
  Seed("old", "");
  Obstruct("data/frpc.toml.bak");
  Result<std::string> path = Apply(2);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("frpc.toml.bak"), std::string::npos)
      << path.error().text();
  EXPECT_EQ(Content("data/frpc.pending.toml"), Text(2));
  EXPECT_EQ(Content("data/frpc.toml"), "old");
}

TEST_F(ApplyTest, FinalRenameFailureLeavesFormerFileAsBackup) {
  Seed("old", "older");
  ApplyOptions opts;
  const std::string active = fs::JoinPath(data_, "frpc.toml");
  opts.Rename = [&](const std::string& from, const std::string& to) -> Status {
    if (to == active) return Fail("rename " + from + " " + to + ": denied");
    return fs::Rename(from, to);
  };
  Result<std::string> path = Apply(2, opts);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(),
            "rename " + fs::JoinPath(data_, "frpc.pending.toml") + " " +
                active + ": denied");
  EXPECT_EQ(Disk(), (Files{Text(2), kAbsent, "old"}));

  Result<RestoreResult> r = RestoreBackup(data_);
  ASSERT_TRUE(r && r->Restored);
  EXPECT_EQ(Disk(), (Files{Text(2), "old", kAbsent}));
}

TEST_F(ApplyTest, RestoreBackupOutcomes) {
  // No backup: nothing changes.
  Seed("old", "");
  Result<RestoreResult> r = RestoreBackup(data_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Restored);
  EXPECT_EQ(Content("data/frpc.toml"), "old");

  // A failed rename back is the rename's error, and the backup stays.
  ASSERT_TRUE(fs::Remove(Path("data/frpc.toml")));
  Seed("", "older");
  ApplyOptions opts;
  opts.Rename = [](const std::string& from, const std::string& to) -> Status {
    return Fail("rename " + from + " " + to + ": denied");
  };
  r = RestoreBackup(data_, opts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("frpc.toml.bak"), std::string::npos);
  EXPECT_EQ(Disk(), (Files{kAbsent, kAbsent, "older"}));

  // Whatever stands at frpc.toml is left alone, even something odd.
  Obstruct("data/frpc.toml");
  r = RestoreBackup(data_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Restored);
  EXPECT_EQ(Content("data/frpc.toml.bak"), "older");
}

class VerifyTest : public test::FakeFrpcTest {};

TEST_F(VerifyTest, OnlyTheExitStatusDecides) {
  Put("frpc.toml", Text(1));
  // Warnings on a zero exit are still a success.
  Control("verify.output=WARNING: deprecated key\\n\n");
  EXPECT_TRUE(Verify(frpc_, Path("frpc.toml")));
  // A file the stand-in rejects by itself.
  Put("bad.toml", "serverPort = 7000\n");
  Control("");
  Status st = Verify(frpc_, Path("bad.toml"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "frpc verify: exit status 1: serverAddr is required\n");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "exit status 1");
}

TEST_F(VerifyTest, OutputIsCutAtFiveHundredBytes) {
  Put("frpc.toml", Text(1));
  const std::string digits = "0123456789";
  auto repeated = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += digits;
    return s.substr(0, n);
  };
  struct Case {
    int bytes;
    std::string tail;  // printed after the digits
    std::string want;
  } cases[] = {
      {500, "", repeated(500)},
      {501, "", repeated(500) + "..."},
      // The cut counts bytes and may split a character.
      {499, "\xC3\xA9", repeated(499) + "\xC3" + "..."},
      {0, "", ""},
  };
  for (const Case& c : cases) {
    Control("verify.exit=1\nverify.output=" + c.tail +
            "\nverify.output_bytes=" + std::to_string(c.bytes) + "\n");
    Status st = Verify(frpc_, Path("frpc.toml"));
    ASSERT_FALSE(st) << c.bytes;
    EXPECT_EQ(st.error().text(), "frpc verify: exit status 1: " + c.want)
        << c.bytes;
  }
}

TEST_F(VerifyTest, HangingVerifyIsKilledAtTheLimit) {
  Put("frpc.toml", Text(1));
  Control("verify.delay_ms=forever\n");
  Status st = Verify(frpc_, Path("frpc.toml"), 300ms);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().cause(), nullptr);
  const std::string killed = IsWindows() ? "exit status 1" : "signal: killed";
  EXPECT_EQ(st.error().cause()->text(), killed);
  EXPECT_EQ(st.error().text(), "frpc verify: " + killed + ": ");
}

TEST_F(VerifyTest, ProgramThatCannotStart) {
  // Exists, so the status check passes, but is no program.
  Put("not-a-program", "just text\n");
  Put("frpc.toml", Text(1));
  Status st = Verify(Path("not-a-program"), Path("frpc.toml"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("frpc verify: ")) << st.error().text();
}

}  // namespace
}  // namespace quorin::frpc
