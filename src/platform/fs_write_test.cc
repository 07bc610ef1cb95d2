/*
 * Checks the file-writing routines in two ways. A recording WriteOps fake logs every step as text
 * and fails the one step a case names, so the order of remove, create, write, sync, close and
 * rename can be compared exactly. The native operations run in a temporary directory, where
 * planted links, a leftover temporary file and a directory standing in the rename's way show what
 * really ends up on disk. The table test calls the internal functions with the fake; the other
 * tests go through the public WriteFile, WriteFileAtomic and ReadFile.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorin::fs {
namespace {

using test::TempDir;
namespace sfs = std::filesystem;

// Records every step as "name arg" and fails the step named in `fail`.
class RecordingOps : public internal::WriteOps {
 public:
  explicit RecordingOps(std::string fail) : fail_(std::move(fail)) {}

  Status RemoveFile(const std::string& path) override {
    // The step is logged first. Only when "remove" is the failing step does the generic failure
    // come back; otherwise kNotExist is returned, which WriteFile treats as nothing to remove, so
    // the write carries on.
    if (Status st = Step("remove " + path, "remove"); !st) return st;
    // Nothing is there unless the step was asked to be found.
    return Fail(Error("remove " + path + ": gone", ErrorKind::kNotExist));
  }
  // The mode is logged in decimal, so 0600 appears as 384 in the expected steps (6 × 64).
  Status CreateNew(const std::string& path, unsigned mode) override {
    return Step("create " + path + " " + std::to_string(mode), "create");
  }
  Status OpenExisting(const std::string& path) override {
    return Step("open " + path, "open");
  }
  Status Write(std::string_view data) override {
    return Step("write " + std::string(data), "write");
  }
  Status Sync() override { return Step("sync", "sync"); }
  Status Close() override { return Step("close", "close"); }
  Status Rename(const std::string& from, const std::string& to) override {
    return Step("rename " + from + " " + to, "rename");
  }

  std::vector<std::string> steps;

 private:
  // Every call is logged before its outcome is decided, so a failed step still shows up in steps.
  // Its error text, "<name> failed", is what the table checks.
  Status Step(const std::string& what, const std::string& name) {
    steps.push_back(what);
    if (name == fail_) return Fail(name + " failed");
    return {};
  }
  std::string fail_;
};

TEST(WriteStepsTest, DataReachesTheDiskBeforeTheRenameAndFailuresCleanUp) {
  enum How { kAtomic, kInPlace, kLater, kSyncFile };
  struct Case {
    How how;
    std::string fail;  // the step that fails, "" for none
    std::vector<std::string> steps;
  } cases[] = {
      {kAtomic,
       "",
       {"remove f.tmp", "create f.tmp 384", "write data", "sync", "close",
        "rename f.tmp f"}},
      {kInPlace, "", {"remove f", "create f 384", "write data", "sync", "close"}},
      // Written now, made durable later, before it replaces anything.
      {kLater, "", {"remove f", "create f 384", "write data", "close"}},
      {kSyncFile, "", {"open f", "sync", "close"}},
      {kSyncFile, "sync", {"open f", "sync", "close"}},
      {kLater, "write", {"remove f", "create f 384", "write data", "close",
                         "remove f"}},
      // A remove that fails for another reason than absence stops it all.
      {kAtomic, "remove", {"remove f.tmp"}},
      {kAtomic, "create", {"remove f.tmp", "create f.tmp 384"}},
      // Nothing half-written stays behind.
      {kAtomic,
       "write",
       {"remove f.tmp", "create f.tmp 384", "write data", "close",
        "remove f.tmp"}},
      {kAtomic,
       "sync",
       {"remove f.tmp", "create f.tmp 384", "write data", "sync", "close",
        "remove f.tmp"}},
      {kInPlace,
       "close",
       {"remove f", "create f 384", "write data", "sync", "close", "remove f"}},
      // The complete temporary file stays when the rename fails.
      {kAtomic,
       "rename",
       {"remove f.tmp", "create f.tmp 384", "write data", "sync", "close",
        "rename f.tmp f"}},
  };
  for (const Case& c : cases) {
    // The enum prints as a number: kAtomic is 0, kInPlace 1, kLater 2, kSyncFile 3.
    SCOPED_TRACE("way " + std::to_string(c.how) + ", fail " + c.fail);
    RecordingOps ops(c.fail);
    Status st;
    switch (c.how) {
      case kAtomic:
        st = internal::WriteFileAtomic(ops, "f", "data", 0600);
        break;
      case kInPlace:
      case kLater:
        // Only kLater passes Durability::kLater, which is why its cases have no "sync" step.
        st = internal::WriteFile(
            ops, "f", "data", 0600,
            c.how == kLater ? Durability::kLater : Durability::kSynced);
        break;
      case kSyncFile:
        st = internal::SyncFile(ops, "f");
        break;
    }
    // Comparing the whole list checks both the order and the absence of extra steps, for example
    // the close after a failed write and then the removal of the partial file.
    EXPECT_EQ(ops.steps, c.steps);
    if (c.fail.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // In the rename case the error is "rename failed" and the steps end at the rename, with no
      // removal of f.tmp.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.fail + " failed");
    }
  }
}

// Plants a link at `link` to `target`; false where links of that kind
// cannot be made (symbolic ones on Windows without the privilege, or Wine).
bool Plant(bool symbolic, const std::string& target, const std::string& link) {
  // The error_code overloads report failure through ec instead of throwing, so a platform that
  // refuses links only makes Plant return false.
  std::error_code ec;
  if (symbolic) {
    sfs::create_symlink(sfs::u8path(target), sfs::u8path(link), ec);
  } else {
    sfs::create_hard_link(sfs::u8path(target), sfs::u8path(link), ec);
  }
  return !ec;
}

bool IsRegularFile(const std::string& path) {
  // symlink_status does not follow a link, so a link left at the path counts as not a regular
  // file.
  return sfs::is_regular_file(sfs::symlink_status(sfs::u8path(path)));
}

TEST(WriteFileTest, NewFileCreationNeverFollowsOrReusesWhatIsThere) {
  TempDir tmp;
  auto ops = internal::NativeWriteOps();
  // An existing file is not opened.
  const std::string file = tmp.Join("existing");
  ASSERT_TRUE(WriteFile(file, "keep", 0600));
  // The file now exists, so CreateNew must fail, and its text must start with "open <path>: ".
  // rfind(prefix, 0) == 0 is a prefix test.
  Status st = ops->CreateNew(file, 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("open " + file + ": ", 0), 0u)
      << st.error().text();
  EXPECT_EQ(ReadFile(file).value_or(""), "keep");

  // A dangling link is not followed to create its target.
  const std::string target = tmp.Join("target");
  const std::string link = tmp.Join("link");
  if (!Plant(/*symbolic=*/true, target, link)) {
    GTEST_SKIP() << "cannot make symbolic links here";
  }
  // CreateNew must refuse the dangling link, and the link's target must still not exist
  // afterwards.
  ASSERT_FALSE(ops->CreateNew(link, 0600));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(sfs::u8path(target))));
}

TEST(WriteFileTest, PlantedLinksAreReplacedNotWrittenThrough) {
  for (bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    TempDir tmp;
    const std::string target = tmp.Join("target");
    ASSERT_TRUE(WriteFile(target, "victim", 0600));
    const std::string path = tmp.Join("credential.json");
    const std::string pending = tmp.Join("pending");
    // At the temporary name of an atomic write, and at a file written in
    // place.
    if (!Plant(symbolic, target, path + ".tmp") ||
        !Plant(symbolic, target, pending)) {
      // Only symbolic links may be unavailable; a hard link that cannot be made fails the test.
      ASSERT_TRUE(symbolic) << "hard links work everywhere we build for";
      continue;
    }
    ASSERT_TRUE(WriteFileAtomic(path, "secret", 0600));
    ASSERT_TRUE(WriteFile(pending, "secret too", 0600));
    EXPECT_EQ(ReadFile(target).value_or(""), "victim");
    EXPECT_TRUE(IsRegularFile(path));
    EXPECT_TRUE(IsRegularFile(pending));
    EXPECT_EQ(ReadFile(path).value_or(""), "secret");
    EXPECT_EQ(ReadFile(pending).value_or(""), "secret too");
    EXPECT_FALSE(Stat(path + ".tmp"));
    // A link count of 1 shows that both planted hard links were replaced and not written through.
    EXPECT_EQ(sfs::hard_link_count(sfs::u8path(target)), 1u);
  }
}

// The leftover file is longer than the new data and has looser permissions. Reusing it would leave
// trailing bytes behind "new", and on POSIX a 0666 mode; the checks below expect exactly "new" and
// 0600.
TEST(WriteFileTest, LeftoverTemporaryFileIsReplacedByAFreshOne) {
  TempDir tmp;
  const std::string path = tmp.Join("credential.json");
  ASSERT_TRUE(WriteFile(path, "old", 0600));
  ASSERT_TRUE(WriteFile(path + ".tmp", "left over, and longer", 0600));
#ifndef _WIN32
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
#endif
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_FALSE(Stat(path + ".tmp"));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(WriteFileTest, FailedRenameKeepsTheTargetAndTheCompleteTemporaryFile) {
  TempDir tmp;
  // A non-empty directory where the file belongs cannot be replaced.
  const std::string path = tmp.Join("credential.json");
  // MakeDirs creates path/inner, so path is a non-empty directory that the rename cannot replace.
  ASSERT_TRUE(MakeDirs(JoinPath(path, "inner"), 0700));
  Status st = WriteFileAtomic(path, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().text().rfind("rename " + path + ".tmp " + path + ": ", 0), 0u)
      << st.error().text();
  // The temporary file is kept complete, and the directory in the way is left untouched.
  EXPECT_EQ(ReadFile(path + ".tmp").value_or(""), "new");
  EXPECT_TRUE(Stat(JoinPath(path, "inner")));
}

}  // namespace
}  // namespace quorin::fs
