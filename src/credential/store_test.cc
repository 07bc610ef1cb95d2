/*
 * Tests for the credential store. Path names the file inside a data directory; Save writes a
 * record as indented JSON to a temporary file and renames it into place; Load reads the record
 * back and checks it. Each test uses its own TempDir, so no two tests share files. Save tests
 * compare the exact bytes written and check that no ".tmp" file is left. Load tests compare exact
 * error texts, including decode errors that carry their cause. POSIX-only cases check the
 * 0700/0600 modes, a directory that other users can write, symbolic links and FIFOs.
 */
#include "credential/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quorin::credential {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A missing file gives a marker string instead of an abort, so the EXPECT_EQ that uses it reports
// a plain mismatch.
std::string ReadAll(const std::string& path) {
  return fs::ReadFile(path).value_or("<unreadable>");
}

TEST(PathTest, JoinsAndCleans) {
#ifdef _WIN32
  // Forward slashes, doubled separators and a trailing separator are all normalised before
  // "credential.json" is appended.
  EXPECT_EQ(Path("C:\\Agent\\data\\"), "C:\\Agent\\data\\credential.json");
  EXPECT_EQ(Path("C:/Agent//data"), "C:\\Agent\\data\\credential.json");
#else
  EXPECT_EQ(Path("/agent/data/"), "/agent/data/credential.json");
  EXPECT_EQ(Path("/agent//x/../data"), "/agent/data/credential.json");
#endif
  // An empty directory gives a bare relative name, which resolves against the working directory.
  EXPECT_EQ(Path(""), "credential.json");
}

TEST(SaveTest, WritesTheIndentedLayoutIntoNewDirectories) {
  TempDir tmp;
  // None of "a", "b" or "data" exists yet, so Save has to create all three levels.
  std::string dir = fs::JoinPath(tmp.path(), "a/b/data");
  Saved saved{"agent-1", "tok<&>\"\\", "https://cp.example/"};
  auto ok = Save(dir, &saved);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ReadAll(Path(dir)),
            "{\n"
            "  \"agentId\": \"agent-1\",\n"
            "  \"agentToken\": \"tok\\u003c\\u0026\\u003e\\\"\\\\\",\n"
            "  \"serverBaseUrl\": \"https://cp.example/\"\n"
            "}");
  // After a successful save, the temporary file must be gone.
  EXPECT_FALSE(fs::Stat(Path(dir) + ".tmp"));

  auto loaded = Load(dir);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->AgentID, saved.AgentID);
  EXPECT_EQ(loaded->AgentToken, saved.AgentToken);
  EXPECT_EQ(loaded->ServerBaseURL, saved.ServerBaseURL);

#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits: a directory whose st_mode is 040700 compares as
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(SaveTest, EmptyMembersAreWrittenNotLeftOut) {
  TempDir tmp;
  Saved saved;
  // A default-constructed Saved has three empty strings, and each is still written as "".
  ASSERT_TRUE(Save(tmp.path(), &saved));
  EXPECT_EQ(ReadAll(Path(tmp.path())),
            "{\n  \"agentId\": \"\",\n  \"agentToken\": \"\",\n"
            "  \"serverBaseUrl\": \"\"\n}");
}

TEST(SaveTest, ReplacesTheCredentialAndAStaleTemporaryFile) {
  TempDir tmp;
  Saved first{"a1", "t1", "https://one"};
  Saved second{"a2", "t2", "https://two"};
  ASSERT_TRUE(Save(tmp.path(), &first));
  // The leftover file is longer than the new JSON, so any of its bytes that stayed would spoil the
  // result. Loading "a2" and finding no ".tmp" show that it was replaced and then renamed away.
  ASSERT_TRUE(fs::WriteFile(Path(tmp.path()) + ".tmp",
                            "left over by a failed save, and longer", 0600));
  ASSERT_TRUE(Save(tmp.path(), &second));
  auto loaded = Load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AgentID, "a2");
  EXPECT_FALSE(fs::Stat(Path(tmp.path()) + ".tmp"));
}

TEST(SaveTest, NilRecordTouchesNothing) {
  TempDir tmp;
  std::string dir = fs::JoinPath(tmp.path(), "data");
  // A null record is refused before the data directory is created.
  auto st = Save(dir, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "credential is nil");
  EXPECT_FALSE(fs::Stat(dir));
}

TEST(SaveTest, FailuresPassThePlatformErrorAndKeepTheOldFile) {
  TempDir tmp;
  // The data directory is a file.
  std::string file = fs::JoinPath(tmp.path(), "file");
  ASSERT_TRUE(fs::WriteFile(file, "x", 0600));
  Saved saved{"a", "t", "u"};
  auto st = Save(file, &saved);
  ASSERT_FALSE(st);
  // The error names the path that exists as a file, not the "credential.json" inside it.
  EXPECT_EQ(st.error().text(), "mkdir " + file + ": not a directory");

  // The rename cannot replace a directory named credential.json: the
  // temporary file, which holds the secret, goes too, and nothing changes.
  std::string dir = fs::JoinPath(tmp.path(), "data");
  ASSERT_TRUE(fs::MakeDirs(Path(dir), 0700));
  st = Save(dir, &saved);
  ASSERT_FALSE(st);
  // rfind(x, 0) == 0 is a starts-with test. The platform's reason after the colon differs between
  // systems.
  EXPECT_EQ(st.error().text().rfind(
                "rename " + Path(dir) + ".tmp " + Path(dir) + ": ", 0),
            0u)
      << st.error().text();
  // Checked before the next line: the temporary copy of the secret is removed even though the
  // rename failed.
  EXPECT_FALSE(fs::Stat(Path(dir) + ".tmp"));
  EXPECT_TRUE(fs::Stat(Path(dir)));
}

#ifndef _WIN32
TEST(DataDirTest, DirectoryOtherUsersCanWriteIsRefusedAndLeftAlone) {
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  Saved first{"a1", "t1", "https://one"};
  ASSERT_TRUE(Save(dir, &first));
  const std::string before = ReadAll(Path(dir));
  // Mode 0777 lets other users write the directory after a good save.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

  const std::string want = "data directory " + dir +
                           " is writable by other users; run chmod 700 " + dir;
  Saved second{"a2", "t2", "https://two"};
  // Save and Load refuse with the same text, and the file written before stays byte for byte.
  Status saved = Save(dir, &second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), want);
  EXPECT_EQ(ReadAll(Path(dir)), before);
  EXPECT_FALSE(fs::Stat(Path(dir) + ".tmp"));
  auto loaded = Load(dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), want);

  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);  // the fix the message names
  EXPECT_TRUE(Save(dir, &second));
  EXPECT_TRUE(Load(dir));
}
#endif

TEST(LoadTest, MissingFileOrDirectoryAsksForEnrollment) {
  TempDir tmp;
  for (const std::string& dir :
       {tmp.path(), fs::JoinPath(tmp.path(), "never/created")}) {
    auto loaded = Load(dir);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "credential not found (run enroll first)");
  }
}

TEST(LoadTest, DecodesLeniently) {
  TempDir tmp;
  // "AgentId" differs in case from "agentId" yet is read as the id, and the unknown "extra" member
  // with its nested values is skipped.
  ASSERT_TRUE(fs::WriteFile(Path(tmp.path()),
                            R"({"AgentId": "a", "agentToken": "old",
                                "agentToken": "  ", "serverBaseUrl": "u",
                                "extra": {"nested": [1, 2]}})",
                            0600));
  auto loaded = Load(tmp.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->AgentID, "a");
  EXPECT_EQ(loaded->AgentToken, "  ");  // last one wins; blanks are present
  EXPECT_EQ(loaded->ServerBaseURL, "u");
}

TEST(LoadTest, RejectsIncompleteAndUndecodableFiles) {
  struct Case {
    const char* content;
    const char* want;  // full text, or the prefix when it ends in ": "
  } cases[] = {
      {R"({"agentId": "a", "agentToken": "t"})", "credential incomplete"},
      {R"({"agentId": "a", "agentToken": "t", "serverBaseUrl": ""})",
       "credential incomplete"},
      {R"({"agentId": "", "agentToken": "t", "serverBaseUrl": "u"})",
       "credential incomplete"},
      {R"({"agentId": "a", "agentToken": "", "serverBaseUrl": "u"})",
       "credential incomplete"},
      {"null", "credential incomplete"},
      {"", "parse credential: "},
      {"[]", "parse credential: "},
      {R"({"agentId": 5, "agentToken": "t", "serverBaseUrl": "u"})",
       "parse credential: "},
      {R"({"agentId": "a")", "parse credential: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    ASSERT_TRUE(fs::WriteFile(Path(tmp.path()), c.content, 0600));
    auto loaded = Load(tmp.path());
    ASSERT_FALSE(loaded);
    std::string want = c.want;
    // A prefix case must read as the prefix followed by exactly the cause's own text, so the
    // decoder's error is chained as the cause.
    if (want.ends_with(": ")) {
      EXPECT_EQ(loaded.error().text().rfind(want, 0), 0u)
          << loaded.error().text();
      ASSERT_NE(loaded.error().cause(), nullptr);
      EXPECT_EQ(loaded.error().text(), want + loaded.error().cause()->text());
    } else {
      EXPECT_EQ(loaded.error().text(), want);
    }
  }
}

// Only a regular file is read as the credential: nothing is waited on or
// read without end, a link is not followed even to a good credential, and a
// file far larger than any credential is refused unread. Each says what it
// found, never "credential not found".
TEST(LoadTest, ReadsOnlyARegularFileOfAFewKilobytes) {
  const std::string good =
      R"({"agentId": "a", "agentToken": "t", "serverBaseUrl": "u"})";
  // 64 KiB, which is 65536 bytes.
  const size_t kLimit = 64 * 1024;
  TempDir elsewhere;
  ASSERT_TRUE(fs::WriteFile(elsewhere.Join("credential.json"), good, 0600));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string there;  // "" for a file that is too large
  } cases[] = {
      {"directory",
       [](const std::string& p) { ASSERT_TRUE(fs::MakeDirs(p, 0700)); },
       "a directory"},
      {"too large",
       [&](const std::string& p) {
         // The spaces pad the 57-byte credential to kLimit + 1 = 65537 bytes, one over the limit.
         ASSERT_TRUE(fs::WriteFile(
             p, good + std::string(kLimit + 1 - good.size(), ' '), 0600));
       },
       ""},
#ifndef _WIN32
      {"link to a credential",
       [&](const std::string& p) {
         // The target is a valid credential, yet the link is refused rather than followed.
         ASSERT_EQ(
             symlink(elsewhere.Join("credential.json").c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
      {"link to /dev/zero",
       [](const std::string& p) {
         // If this link were followed, /dev/zero would supply bytes without end.
         ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
       },
       "a symbolic link"},
      {"FIFO",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "a FIFO"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = Path(tmp.path());
    c.plant(path);
    auto loaded = Load(tmp.path());
    ASSERT_FALSE(loaded);
    // Only the too-large case reports a size; every other case reports the kind of file it found.
    EXPECT_EQ(loaded.error().text(),
              c.there.empty()
                  ? path + ": credential file too large (more than 64 KiB)"
                  : "read " + path + ": not a regular file (" + c.there + ")");
  }

  // Up to the bound, whatever pads it, it is a credential.
  TempDir tmp;
  // Exactly kLimit = 65536 bytes, padded with newlines, which JSON treats as whitespace, still
  // loads.
  ASSERT_TRUE(fs::WriteFile(Path(tmp.path()),
                            good + std::string(kLimit - good.size(), '\n'),
                            0600));
  auto loaded = Load(tmp.path());
  EXPECT_TRUE(loaded) << loaded.error().text();
}

}  // namespace
}  // namespace quorin::credential
