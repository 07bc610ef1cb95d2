/*
 * Tests for the rotating log file. They cover appending to an existing file, owner-only creation,
 * rotation before a write that would pass the limit, and an oversized write into an empty file.
 * They also check that links at the name are refused, that concurrent writes stay whole, and, on
 * Windows, that a rotation blocked by a reader is retried later. Each test works in its own
 * TempDir.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quorin::logfile {
namespace {

namespace sfs = std::filesystem;
using test::TempDir;

// An unreadable or absent file reads as "<missing>", so a test can expect that no ".1" file exists
// yet.
std::string contents(const std::string& path) {
  return fs::ReadFile(path).value_or("<missing>");
}

TEST(LogFileTest, AppendsToWhatIsThereAndCreatesAPrivateFile) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.log");
  {
    auto log = File::Open(path);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_TRUE((*log)->Write("one\n"));
  }
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto log = File::Open(path);
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_TRUE((*log)->Write("two\n"));
  EXPECT_EQ(contents(path), "one\ntwo\n");
}

TEST(LogFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.log");
  const std::string old = path + ".1";
  // Open takes these 8 bytes as its starting size, so the very first step already rotates.
  ASSERT_TRUE(fs::WriteFile(path, "earlier\n", 0600));  // 8 bytes
  auto opened = File::Open(path, /*limit=*/12);
  ASSERT_TRUE(opened) << opened.error().text();
  File& log = **opened;
  struct Step {
    std::string write, current, previous;
  };
  const Step steps[] = {
      // 8 + 5 > 12: the size of what was there counts.
      {"abcd\n", "abcd\n", "earlier\n"},
      // 5 + 7 = 12 fits exactly.
      {"efghij\n", "abcd\nefghij\n", "earlier\n"},
      // One old file is kept.
      {"x\n", "x\n", "abcd\nefghij\n"},
      {std::string(30, 'z') + "\n", std::string(30, 'z') + "\n", "x\n"},
      {"y\n", "y\n", std::string(30, 'z') + "\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.write);
    ASSERT_TRUE(log.Write(s.write));
    EXPECT_EQ(contents(path), s.current);
    EXPECT_EQ(contents(old), s.previous);
  }
}

TEST(LogFileTest, OversizedWriteToAnEmptyFileKeepsThePreviousFile) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.log");
  ASSERT_TRUE(fs::WriteFile(path + ".1", "previous\n", 0600));
  auto log = File::Open(path, /*limit=*/4);
  ASSERT_TRUE(log);
  // 22 bytes exceed the limit of 4, but the size is 0, so Write does not rotate.
  ASSERT_TRUE((*log)->Write("longer than the limit\n"));
  EXPECT_EQ(contents(path), "longer than the limit\n");
  EXPECT_EQ(contents(path + ".1"), "previous\n");
}

TEST(LogFileTest, LinksAtTheNameAreRefusedNotWrittenThrough) {
  for (bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    TempDir tmp;
    const std::string target = tmp.Join("victim");
    ASSERT_TRUE(fs::WriteFile(target, "keep\n", 0600));
    const std::string path = tmp.Join("agent.log");
    std::error_code ec;
    if (symbolic) {
      sfs::create_symlink(sfs::u8path(target), sfs::u8path(path), ec);
      if (ec) continue;  // no symbolic links here (Wine, unprivileged Windows)
    } else {
      sfs::create_hard_link(sfs::u8path(target), sfs::u8path(path), ec);
      // A hard link leaves the file with two names, which OpenAppend refuses. A symbolic link
      // fails the open itself or is refused as a reparse point.
      ASSERT_FALSE(ec) << ec.message();
    }
    auto log = File::Open(path);
    ASSERT_FALSE(log);
    // Both ways of refusing produce a message that starts with "open <path>: ".
    EXPECT_EQ(log.error().text().rfind("open " + path + ": ", 0), 0u)
        << log.error().text();
    // The refusal comes before any write, so the linked file keeps its text.
    EXPECT_EQ(contents(target), "keep\n");
  }
}

TEST(LogFileTest, ConcurrentWritesStayWhole) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.log");
  auto opened = File::Open(path);
  ASSERT_TRUE(opened);
  File& log = **opened;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        (void)log.Write("writer " + std::to_string(t) + " line " +
                        std::to_string(i) + " " + std::string(40, 'x') + "\n");
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> lines;
  std::string text = contents(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.size(), line.find(" x") + 41) << line;
    lines.insert(line);
    start = end + 1;
  }
  // 4 writers × 200 distinct lines give 800. At about 60 bytes each they stay far under the
  // default 10 MiB, so nothing rotates away.
  EXPECT_EQ(lines.size(), 800u);
}

#ifdef _WIN32
TEST(LogFileTest, RotationWaitsForAReaderThatForbidsRenaming) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.log");
  auto opened = File::Open(path, /*limit=*/8);
  ASSERT_TRUE(opened);
  File& log = **opened;
  ASSERT_TRUE(log.Write("first\n"));
  // A reader that shares for reading and writing but not for deletion, as
  // many editors open files: the file cannot be renamed meanwhile.
  HANDLE reader = CreateFileW(sfs::u8path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The rename fails, so rotateLocked returns before opening a new file, and the write still lands
  // in the old one.
  ASSERT_TRUE(log.Write("second\n"));  // nothing is lost
  EXPECT_EQ(contents(path), "first\nsecond\n");
  EXPECT_EQ(contents(path + ".1"), "<missing>");
  CloseHandle(reader);
  // With the reader gone, this write's rotation renames the file and opens a new one.
  ASSERT_TRUE(log.Write("third\n"));
  EXPECT_EQ(contents(path), "third\n");
  EXPECT_EQ(contents(path + ".1"), "first\nsecond\n");
}
#endif

}  // namespace
}  // namespace quorin::logfile
