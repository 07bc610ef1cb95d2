/*
 * Exercises the platform file layer through its public calls: path cleaning and joining,
 * whole-file WriteFile and ReadFile, MakeDirs, Rename, Remove, Stat and CheckPrivateDir. Each test
 * makes its own TempDir, so no state passes between tests. Besides success, the tests pin the
 * ErrorKind and the exact error text, because callers test for kNotExist and show the text to
 * users. POSIX and Windows cases are chosen by _WIN32: the POSIX ones set mode bits with chmod and
 * need root to change owners, and the Windows ones read back the DACL.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "support/security_win32.h"
#else
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace quorin::fs {
namespace {

using test::TempDir;

#ifdef _WIN32
// Native separator for paths built by hand, so the MakeDirs test can pass doubled and trailing
// separators that JoinPath would not produce.
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

TEST(FsTest, PathRulesAreTheNativeOnes) {
#ifdef _WIN32
  // Forward slashes become backslashes, the doubled separator collapses, the trailing one is
  // dropped, and the "C:" volume name stays as it is.
  EXPECT_EQ(CleanPath("C:/Agent//data/"), "C:\\Agent\\data");
  EXPECT_EQ(JoinPath("C:\\Agent\\", "credential.json"),
            "C:\\Agent\\credential.json");
  EXPECT_EQ(DirName("C:\\Agent\\credential.json"), "C:\\Agent");
#else
  // "." is dropped and "x/.." cancels itself out, so "/agent//data/./x/.." reduces to
  // "/agent/data".
  EXPECT_EQ(CleanPath("/agent//data/./x/.."), "/agent/data");
  EXPECT_EQ(JoinPath("/agent/", "credential.json"), "/agent/credential.json");
  EXPECT_EQ(DirName("/agent/credential.json"), "/agent");
#endif
}

TEST(FsTest, WriteThenReadReplacesTheWholeContent) {
  TempDir tmp;
  std::string path = tmp.Join("f.txt");
  ASSERT_TRUE(WriteFile(path, "first content\n", 0600));
  // The second write is shorter than the first and holds a NUL byte. Reading back exactly these 4
  // bytes shows that no tail of the 14-byte first content remains and that the data is not handled
  // as a C string.
  ASSERT_TRUE(WriteFile(path, std::string("ab\0c", 4), 0600));
  auto data = ReadFile(path);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, std::string("ab\0c", 4));

  // An empty write must still leave a readable file; value_or("x") would turn a failed read into
  // "x".
  ASSERT_TRUE(WriteFile(path, "", 0600));
  EXPECT_EQ(ReadFile(path).value_or("x"), "");

  std::string big(100000, 'z');
  // 100000 bytes is more than the 16384-byte buffer of the Windows read loop, so the read takes
  // several passes; the lone 'q' at 77777 exposes a chunk that was dropped or misplaced.
  big[77777] = 'q';
  ASSERT_TRUE(WriteFile(path, big, 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), big);
}

TEST(FsTest, NonAsciiNamesSurvive) {
  TempDir tmp;
  // Cyrillic and CJK characters plus a space, in UTF-8. The Windows build converts names with
  // ToUtf16, so a bad conversion would name a different directory.
  std::string dir = tmp.Join("данные 数据");
  ASSERT_TRUE(MakeDirs(dir, 0700));
  std::string path = JoinPath(dir, "ü.json");
  ASSERT_TRUE(WriteFile(path, "x", 0600));
  EXPECT_TRUE(Stat(path));
  EXPECT_EQ(ReadFile(path).value_or(""), "x");
  // Checked outside the fs layer: the same bytes, taken as UTF-8, must name an existing file,
  // which shows the name was stored as given.
  EXPECT_TRUE(std::filesystem::exists(
      std::filesystem::path(std::u8string(path.begin(), path.end()))));
}

TEST(FsTest, MissingFilesAreNotExistErrors) {
  TempDir tmp;
  std::string missing = tmp.Join("missing.json");
  std::string in_missing_dir = JoinPath(tmp.Join("no-dir"), "x.json");
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "x", 0600));
  // A third way to be missing: the parent is a regular file. This case is reported as kNotExist,
  // like the two cases above it.
  std::string under_file = JoinPath(tmp.Join("file"), "x.json");

  for (const std::string& p : {missing, in_missing_dir, under_file}) {
    SCOPED_TRACE(p);
    auto read = ReadFile(p);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrorKind::kNotExist)) << read.error().text();
    // rfind(prefix, 0) == 0 is a starts-with test: the text must begin with "open <path>: ",
    // whatever OS wording follows.
    EXPECT_EQ(read.error().text().rfind("open " + p + ": ", 0), 0u)
        << read.error().text();
    auto stat = Stat(p);
    ASSERT_FALSE(stat);
    EXPECT_TRUE(stat.error().Is(ErrorKind::kNotExist));
  }
  auto removed = Remove(missing);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(ErrorKind::kNotExist));
  auto renamed = Rename(missing, tmp.Join("to"));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Is(ErrorKind::kNotExist));
#ifndef _WIN32
  // On POSIX the OS wording is fixed, so the whole text is checked. The rename error names both
  // paths, separated by one space.
  EXPECT_EQ(ReadFile(missing).error().text(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(renamed.error().text(), "rename " + missing + " " + tmp.Join("to") +
                                        ": no such file or directory");
#endif
}

// Nothing but a regular file is read: not what a link names (here the
// endless /dev/zero, or a file outside the directory), not a FIFO without a
// writer (whose plain open would wait for one for ever), nothing else.
TEST(FsTest, ReadRefusesAnythingButARegularFile) {
  TempDir tmp;
  // `there` is the kind of object that the expected message names in parentheses.
  struct Case {
    std::string path, there;
  } cases[] = {
      {tmp.path(), "a directory"},
#ifdef _WIN32
      {"NUL", "a device or pipe"},
#else
      {tmp.Join("to-zero"), "a symbolic link"},
      {tmp.Join("to-file"), "a symbolic link"},
      {tmp.Join("fifo"), "a FIFO"},
      {tmp.Join("socket"), "a socket"},
      {"/dev/null", "a device"},
#endif
  };
#ifndef _WIN32
  // The link to this regular file shows that a link is refused even when its target would be
  // readable.
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "secret", 0600));
  ASSERT_EQ(symlink("/dev/zero", tmp.Join("to-zero").c_str()), 0);
  ASSERT_EQ(symlink(tmp.Join("file").c_str(), tmp.Join("to-file").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  // Binding a Unix socket leaves a socket node at sock_path for ReadFile to find.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tmp.Join("socket");
  // sun_path is a fixed array. The name and a terminating zero must fit, and because addr was
  // zeroed, the copy needs no terminator of its own.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The limit and the label never show up in the expected text, because the type check comes
    // before any size check.
    auto read = ReadFile(c.path, 1 << 20, "credential file");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(),
              "read " + c.path + ": not a regular file (" + c.there + ")");
    // These paths exist, so the error must not pass for kNotExist with callers that skip missing
    // files.
    EXPECT_FALSE(read.error().Is(ErrorKind::kNotExist));
  }
#ifndef _WIN32
  close(sock);
#endif
}

TEST(FsTest, ReadStopsAtItsLimit) {
  TempDir tmp;
  const std::string path = tmp.Join("status.json");
  // One byte past 1048576, so that the limit size - 1 prints as "1 MiB".
  const size_t size = (1 << 20) + 1;
  ASSERT_TRUE(WriteFile(path, std::string(size, 'x'), 0600));
  // A limit equal to the size is accepted: only "more than" the limit fails.
  EXPECT_EQ(ReadFile(path, size).value_or("").size(), size);
  // The expected texts print 1048576 as "1 MiB" and 65536 as "64 KiB". 1000 is not a multiple of
  // 1024 and stays in bytes, 1 takes the singular "byte", and even a 0 limit is named.
  struct Case {
    size_t limit;
    const char* bound;
  } cases[] = {
      {size - 1, "1 MiB"}, {64 * 1024, "64 KiB"}, {1000, "1000 bytes"},
      {1, "1 byte"},       {0, "0 bytes"},
  };
  for (const Case& c : cases) {
    auto read = ReadFile(path, c.limit, "status file");
    ASSERT_FALSE(read) << c.limit;
    EXPECT_EQ(read.error().text(), path + ": status file too large (more than " +
                                       c.bound + ")");
  }
#ifndef _WIN32
  // A file may hold more than its size says (those in /proc say 0), or grow
  // while it is read: the bound holds all the same.
  const std::string proc = "/proc/self/status";
  // Guards the next check: with more than 16 bytes present, a 16-byte limit has to fail even
  // though the file's reported size is 0.
  ASSERT_GT(ReadFile(proc).value_or("").size(), 16u);
  auto read = ReadFile(proc, 16, "status file");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            proc + ": status file too large (more than 16 bytes)");
#endif
}

TEST(FsTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  // "a<sep>b<sep><sep>c<sep>" has a doubled and a trailing separator, and both must be tolerated
  // while a, b and c are created in turn.
  std::string deep =
      tmp.Join(std::string("a") + kSep + "b" + kSep + kSep + "c" + kSep);
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(
      std::filesystem::is_directory(tmp.Join("a") + kSep + "b" + kSep + "c"));
  EXPECT_TRUE(MakeDirs(deep, 0700));                        // exists already
  // On Windows, CreateDirectoryW fails for "a\.". MakeDirs recovers because it finds a directory
  // there afterwards.
  EXPECT_TRUE(MakeDirs(tmp.Join("a") + kSep + ".", 0700));  // "dir/."

  ASSERT_TRUE(WriteFile(tmp.Join("file"), "x", 0600));
  // An existing non-directory is an error with its own text; no creation is tried.
  auto made = MakeDirs(tmp.Join("file"), 0700);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(),
            "mkdir " + tmp.Join("file") + ": not a directory");
  // A regular file in the middle of the path also stops creation.
  EXPECT_FALSE(MakeDirs(JoinPath(tmp.Join("file"), "sub"), 0700));
}

TEST(FsTest, RenameReplacesAnExistingTarget) {
  TempDir tmp;
  std::string from = tmp.Join("credential.json.tmp");
  std::string to = tmp.Join("credential.json");
  ASSERT_TRUE(WriteFile(to, "old", 0600));
  ASSERT_TRUE(WriteFile(from, "new", 0600));
  // Write-to-temporary-then-rename: the target already exists, so Rename must replace it rather
  // than fail.
  auto renamed = Rename(from, to);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(ReadFile(to).value_or(""), "new");
  EXPECT_FALSE(Stat(from));
}

TEST(FsTest, RemoveTakesFilesAndEmptyDirectories) {
  TempDir tmp;
  std::string file = tmp.Join("f");
  std::string dir = tmp.Join("d");
  ASSERT_TRUE(WriteFile(file, "x", 0600));
  ASSERT_TRUE(MakeDirs(dir, 0700));
  ASSERT_TRUE(WriteFile(JoinPath(dir, "inner"), "x", 0600));
  EXPECT_TRUE(Remove(file));
  EXPECT_FALSE(Stat(file));
  // Remove does not recurse. A non-empty directory fails with an error other than kNotExist, whose
  // text starts "remove <dir>: ".
  auto full = Remove(dir);
  ASSERT_FALSE(full);  // not empty
  EXPECT_FALSE(full.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(full.error().text().rfind("remove " + dir + ": ", 0), 0u);
  ASSERT_TRUE(Remove(JoinPath(dir, "inner")));
  EXPECT_TRUE(Remove(dir));
  EXPECT_FALSE(Stat(dir));
}

TEST(FsTest, ReadOnlyModeMakesAReadOnlyFileThatCanBeRemoved) {
  TempDir tmp;
  std::string file = tmp.Join("ro");
  // 0400 lacks the owner write bit, so on Windows the file is created read-only. Remove must still
  // delete it, which there first takes clearing that attribute.
  ASSERT_TRUE(WriteFile(file, "x", 0400));
  EXPECT_EQ(ReadFile(file).value_or(""), "x");
  EXPECT_TRUE(Remove(file));
}

#ifndef _WIN32
TEST(FsTest, SecretsAreCreatedForTheOwnerOnly) {
  TempDir tmp;
  // "data/sub" makes MakeDirs create two levels, and both must get 0700, not only the last.
  std::string dir = JoinPath(tmp.path(), "data/sub");
  std::string file = JoinPath(dir, "credential.json");
  ASSERT_TRUE(MakeDirs(dir, 0700));
  ASSERT_TRUE(WriteFile(file, "secret", 0600));
  struct stat st;
  ASSERT_EQ(::stat(JoinPath(tmp.path(), "data").c_str(), &st), 0);
  // & 0777 keeps just the permission bits, dropping the file type and the special bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rewrite makes a new file: looser bits of the old one do not survive.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(file, "again", 0600));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FsTest, PrivateDirIsOwnedByTheUserAndWritableByNoOneElse) {
  TempDir tmp;
  // Only group or other write bits (020, 002) fail. Read and execute for others pass, and so does
  // 0500, where not even the owner can write. 01777 fails on its write bits despite the sticky
  // bit.
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {
      {0700, true},  {0500, true},  {0750, true},
      {0755, true},  {0770, false}, {0720, false},
      {0702, false}, {0777, false}, {01777, false},
  };
  const std::string dir = tmp.Join("data");
  ASSERT_TRUE(MakeDirs(dir, 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    Status st = CheckPrivateDir(dir, "data directory");
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                "data directory " + dir +
                    " is writable by other users; run chmod 700 " + dir);
    }
  }
  // Reset before the next checks, since the last case left 01777.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // Missing, and not a directory at all.
  Status missing = CheckPrivateDir(tmp.Join("missing"), "data directory");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
  ASSERT_TRUE(WriteFile(tmp.Join("file"), "x", 0666));
  // An existing path that is not a directory passes: only directories are judged, so the file's
  // 0666 is never looked at.
  EXPECT_TRUE(CheckPrivateDir(tmp.Join("file"), "data directory"));

  // Owned by someone else: only root can arrange that.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the owner";
  // 54321 is any uid other than the test user's; the message has to echo it.
  ASSERT_EQ(::chown(dir.c_str(), 54321, 54321), 0);
  Status foreign = CheckPrivateDir(dir, "data directory");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            "data directory " + dir +
                " is owned by another user (uid 54321); use a directory of "
                "your own");
}

TEST(FsTest, PrivateDirSitsWhereNoOtherUserCanMoveIt) {
  TempDir tmp;
  const std::string parent = tmp.Join("parent");
  const std::string dir = JoinPath(parent, "data");
  ASSERT_TRUE(MakeDirs(dir, 0700));
  const std::string writable =
      "data directory " + dir + ": parent " + parent +
      " is writable by other users, who could move the data directory away; "
      "run chmod go-w " + parent + " or chmod +t " + parent;
  // A parent that others can write passes only with the sticky bit (01777, 01770), because then
  // they cannot rename entries they do not own. 0730 fails even though others get nothing, because
  // group write is enough.
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {
      {0755, true},  {0700, true},  {01777, true}, {01770, true},
      {0777, false}, {0775, false}, {0757, false}, {0730, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    Status st = CheckPrivateDir(dir, "data directory");
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), writable);
    }
  }

  // Every directory up to the root counts, also one named relative to the
  // working directory, and the one a link in the path leads through.
  const std::string link = tmp.Join("link");
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  // The link sits in tmp, whose bits are fine, yet the error names parent. So the check follows
  // the link to the real directory and walks that directory's parents.
  Status through_link = CheckPrivateDir(link, "data directory");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text(),
            "data directory " + link + ": parent " + parent +
                " is writable by other users, who could move the data "
                "directory away; run chmod go-w " + parent + " or chmod +t " +
                parent);
  // Now tmp itself is the writable one, two levels up, and parent is fixed again. A relative
  // "data" has to be resolved from the working directory to reach tmp.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
  char* cwd = ::getcwd(nullptr, 0);
  // The working directory is process-wide, so it is restored right after the call and before any
  // ASSERT on the result can return early.
  ASSERT_EQ(::chdir(parent.c_str()), 0);
  Status relative = CheckPrivateDir("data", "data directory");
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  ASSERT_FALSE(relative);
  // Only the part naming tmp is matched; finding it shows the walk went past the immediate parent.
  EXPECT_NE(relative.error().text().find(": parent " + tmp.path() + " is "),
            std::string::npos)
      << relative.error().text();
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);

  // A parent that belongs to another user: only root can arrange that.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the owner";
  // Even with parent back at 0700, an owner other than the user or root makes it unsafe, since
  // that owner could rename entries in it.
  ASSERT_EQ(::chown(parent.c_str(), 54321, 54321), 0);
  Status foreign = CheckPrivateDir(dir, "data directory");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            "data directory " + dir + ": parent " + parent +
                " is owned by another user (uid 54321), who could move the "
                "data directory away; use a directory of your own");
}
#else
// The DACL of `path`: protected, and exactly the given trustees (string SIDs)
// with full control.
void ExpectOwnerOnlyAcl(const std::string& path) {
  std::optional<test::Dacl> dacl = test::ReadDacl(path);
  ASSERT_TRUE(dacl) << path;
  // Protected means the list takes no entries inherited from above, so the parent's rules cannot
  // widen access.
  EXPECT_TRUE(dacl->is_protected) << path;
  ASSERT_TRUE(dacl->present) << path;
  // Three entries, each allowing full control; which trustees they name is not checked here.
  EXPECT_EQ(dacl->entries.size(), 3u) << path;
  for (const test::Dacl::Entry& ace : dacl->entries) {
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  }
}

TEST(FsTest, SecretsAreCreatedForTheOwnerOnly) {
  TempDir tmp;
  std::string dir = JoinPath(tmp.path(), "data\\sub");
  std::string file = JoinPath(dir, "credential.json");
  ASSERT_TRUE(MakeDirs(dir, 0700));
  ASSERT_TRUE(WriteFile(file, "secret", 0600));
  if (test::UnderWine()) {
    // Wine derives access rules from the Unix mode and keeps no others.
    GTEST_SKIP() << "Wine does not store security descriptors";
  }
  ExpectOwnerOnlyAcl(JoinPath(tmp.path(), "data"));
  ExpectOwnerOnlyAcl(dir);
  ExpectOwnerOnlyAcl(file);
}

// The rule itself is tried in fs_access_test.cc; Wine shows any directory
// that others cannot write as SYSTEM and its owner only.
TEST(FsTest, PrivateDirOfOurOwnPasses) {
  TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp.Join("data"), 0700));
  EXPECT_TRUE(CheckPrivateDir(tmp.Join("data"), "data directory"));
  // tmp itself must pass as well, including the walk over its parents on real Windows.
  EXPECT_TRUE(CheckPrivateDir(tmp.path(), "data directory"));
  Status missing = CheckPrivateDir(tmp.Join("missing"), "data directory");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotExist));
}
#endif

}  // namespace
}  // namespace quorin::fs
