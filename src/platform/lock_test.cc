#include "platform/lock.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/fake_frpc.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include "support/security_win32.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorin::lock {
namespace {

using test::TempDir;

bool Exists(const std::string& path) { return fs::Stat(path).has_value(); }

// Locks `path`, failing the test on an error.
FileLock MustAcquire(const std::string& path) {
  auto lock = FileLock::TryAcquire(path);
  EXPECT_TRUE(lock) << lock.error().text();
  return lock ? std::move(*lock) : FileLock();
}

FileLock MustAcquireDir(const std::string& dir) {
  auto lock = FileLock::TryAcquireDir(dir, "agent.lock");
  EXPECT_TRUE(lock) << lock.error().text();
  return lock ? std::move(*lock) : FileLock();
}

// HeldElsewhere, failing the test on an error.
bool HeldElsewhere(const std::string& dir) {
  auto held = FileLock::HeldElsewhere(dir, "agent.lock");
  EXPECT_TRUE(held) << held.error().text();
  return held.value_or(false);
}

TEST(FileLockTest, OneHolderAtATimeEvenWithinOneProcess) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.lock");
  FileLock first = MustAcquire(path);
  ASSERT_TRUE(first.held());
  EXPECT_EQ(fs::ReadFile(path).value_or("<error>"), "");

  // Another open of the same file, as a second agent would make.
  EXPECT_FALSE(MustAcquire(path).held());

  // A move hands the lock over; the emptied object releases nothing.
  FileLock moved = std::move(first);
  first = FileLock();
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(MustAcquire(path).held());

  moved = FileLock();
  FileLock again = MustAcquire(path);
  EXPECT_TRUE(again.held());
  again = FileLock();
  // Never deleted: a later process must lock this same file.
  EXPECT_TRUE(Exists(path));
}

TEST(FileLockTest, FileIsForTheOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.lock");
  FileLock lock = MustAcquire(path);
  ASSERT_TRUE(lock.held());
#ifdef _WIN32
  if (test::UnderWine()) {
    // Wine derives access rules from the Unix mode and keeps no others.
    GTEST_SKIP() << "Wine does not store security descriptors";
  }
  std::optional<test::Dacl> dacl = test::ReadDacl(path);
  ASSERT_TRUE(dacl);
  EXPECT_TRUE(dacl->is_protected);
#else
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(FileLockTest, MissingDirectoryIsNotExistAndCreatesNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("never-enrolled");
  auto lock = FileLock::TryAcquire(fs::JoinPath(dir, "agent.lock"));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(ErrorKind::kNotExist)) << lock.error().text();
  lock = FileLock::TryAcquireDir(dir, "agent.lock");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(ErrorKind::kNotExist)) << lock.error().text();
  EXPECT_FALSE(HeldElsewhere(dir));
  EXPECT_FALSE(Exists(dir));

  // A probe of a directory where nobody ever locked leaves it as it was.
  EXPECT_FALSE(HeldElsewhere(tmp.path()));
  EXPECT_FALSE(Exists(tmp.Join("agent.lock")));
}

// Anyone who can write the directory can try to remove or rename the lock
// file; that lets no second holder in. On POSIX the directory itself stays
// locked; on Windows the file cannot go while it is open.
TEST(FileLockTest, DirectoryLockOutlastsWhatIsDoneToItsFile) {
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "renamed" : "removed");
    TempDir tmp;
    const std::string path = tmp.Join("agent.lock");
    FileLock first = MustAcquireDir(tmp.path());
    ASSERT_TRUE(first.held());
    Status gone =
        rename ? fs::Rename(path, tmp.Join("elsewhere")) : fs::Remove(path);
#ifdef _WIN32
    EXPECT_FALSE(gone);
    EXPECT_TRUE(Exists(path));
#else
    EXPECT_TRUE(gone) << gone.error().text();
    EXPECT_FALSE(Exists(path));
#endif
    EXPECT_FALSE(MustAcquireDir(tmp.path()).held());
    EXPECT_TRUE(HeldElsewhere(tmp.path()));

    first = FileLock();
    EXPECT_FALSE(HeldElsewhere(tmp.path()));
    EXPECT_TRUE(MustAcquireDir(tmp.path()).held());
  }
}

// An agent of an earlier version locks only the file. It and a directory
// lock keep each other out, and the probe sees either.
TEST(FileLockTest, DirectoryLockAndFileOnlyLockExcludeEachOther) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.lock");
  {
    FileLock file_only = MustAcquire(path);
    ASSERT_TRUE(file_only.held());
    EXPECT_FALSE(MustAcquireDir(tmp.path()).held());
    EXPECT_TRUE(HeldElsewhere(tmp.path()));
  }
  // Stopping short at the file let go of the directory as well.
  FileLock dir_lock = MustAcquireDir(tmp.path());
  ASSERT_TRUE(dir_lock.held());
  EXPECT_FALSE(MustAcquire(path).held());
}

// Whatever stands under the name, it is never locked in a regular file's
// place: not a directory, and on POSIX not the target of a symbolic link nor
// a FIFO (whose open would otherwise wait for a writer).
TEST(FileLockTest, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  ASSERT_TRUE(fs::MakeDirs(tmp.Join("dir"), 0700));
  std::vector<std::string> paths = {tmp.Join("dir")};
#ifndef _WIN32
  ASSERT_EQ(symlink(tmp.Join("target").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  paths.push_back(tmp.Join("link"));
  paths.push_back(tmp.Join("fifo"));
#endif
  for (const std::string& path : paths) {
    auto lock = FileLock::TryAcquire(path);
    ASSERT_FALSE(lock) << path;
    EXPECT_NE(lock.error().text().find(path), std::string::npos)
        << lock.error().text();
  }
  EXPECT_FALSE(Exists(tmp.Join("target")));
}

// A child started while the lock is held must not keep it: the next agent
// has to be able to start while an old tunnel client is still going away.
TEST(FileLockTest, ChildrenDoNotInheritTheLock) {
  TempDir tmp;
  test::FakeFrpc fake(tmp.path());
  fake.Control("delay_ms=forever\n");

  FileLock lock = MustAcquireDir(tmp.path());
  ASSERT_TRUE(lock.held());
  auto child = process::Launch({test::FakeFrpcPath(), {"-v"}, nullptr});
  ASSERT_TRUE(child) << child.error().text();
  // Running (it logs before it starts to hang), not merely forked.
  ASSERT_FALSE(fake.AwaitPids(1).empty());

  lock = FileLock();
  EXPECT_TRUE(MustAcquireDir(tmp.path()).held());
  EXPECT_TRUE((*child)->Kill());
  (void)(*child)->Wait();
}

}  // namespace
}  // namespace quorin::lock
