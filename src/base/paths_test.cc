#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorin {
namespace {

using Case = std::pair<std::string, std::string>;

// Cases that clean the same way on both platforms (with '/' as written here).
const Case kCommonCleanCases[] = {
    // Already clean.
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {"a/b/c", "a/b/c"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    // Empty is the current directory.
    {"", "."},
    // Trailing separators go.
    {"abc/", "abc"},
    {"abc/def/", "abc/def"},
    {"a/b/c/", "a/b/c"},
    {"./", "."},
    {"../", ".."},
    {"../../", "../.."},
    {"/abc/", "/abc"},
    // Runs of separators become one.
    {"abc//def//ghi", "abc/def/ghi"},
    {"abc//", "abc"},
    // "." elements go.
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    // ".." elements remove the element before them.
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../abc", "/abc"},
    {"/..", "/"},
    {"/../..", "/"},
    // Combinations.
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
    {"a/../..", ".."},
    {"../a/..", ".."},
};

std::string toBackslash(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

TEST(CleanPosixPathTest, Table) {
  for (const auto& [in, want] : kCommonCleanCases) {
    EXPECT_EQ(CleanPosixPath(in), want) << in;
  }
  const Case posixOnly[] = {
      {"a\\b", "a\\b"},  // a backslash is an ordinary character
      {"a\\..\\b", "a\\..\\b"},
      {"C:/Agent//data/", "C:/Agent/data"},
      {"//server/share", "/server/share"},
      {"a/../b:/../../c", "../c"},
      {"/var/lib/quorin-agent/", "/var/lib/quorin-agent"},
      {"~/.config//quorin-agent", "~/.config/quorin-agent"},
  };
  for (const auto& [in, want] : posixOnly) {
    EXPECT_EQ(CleanPosixPath(in), want) << in;
  }
}

TEST(CleanWindowsPathTest, Table) {
  for (const auto& [in, want] : kCommonCleanCases) {
    EXPECT_EQ(CleanWindowsPath(in), toBackslash(want)) << in;
    EXPECT_EQ(CleanWindowsPath(toBackslash(in)), toBackslash(want)) << in;
  }
  const Case windowsOnly[] = {
      {R"(C:/Agent//data/)", R"(C:\Agent\data)"},
      {R"(C:/tools//frpc.exe)", R"(C:\tools\frpc.exe)"},
      {R"(C:\Users\me\AppData\Roaming\quorin-agent)",
       R"(C:\Users\me\AppData\Roaming\quorin-agent)"},
      {R"(c:)", R"(c:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:/)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(a/b\c//d\\e)", R"(a\b\c\d\e)"},
      {R"(\)", R"(\)"},
      {R"(/)", R"(\)"},
      // UNC shares: the volume name \\server\share is kept.
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\i\..\i\c$)", R"(\\i\..\i\c$)"},
      {R"(\\i\..\I\c$)", R"(\\i\..\I\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {R"(\\server\share\data\\)", R"(\\server\share\data)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(//abc)", R"(\\abc)"},
      {R"(///abc)", R"(\\\abc)"},
      {R"(//abc//)", R"(\\abc\\)"},
      // Device paths.
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      {R"(\\.\UNC\server\share\x\..\y)", R"(\\.\UNC\server\share\y)"},
      // A colon element never moves to the front of a relative path.
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {R"(a/../c:)", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {R"(a/../c:/a)", R"(.\c:\a)"},
      {R"(a/../../c:)", R"(..\c:)"},
      {R"(foo:bar)", R"(foo:bar)"},
      // Nor does cleaning make an NT namespace path.
      {R"(/a/../??/a)", R"(\.\??\a)"},
  };
  for (const auto& [in, want] : windowsOnly) {
    EXPECT_EQ(CleanWindowsPath(in), want) << in;
  }
}

struct JoinCase {
  std::string a, b, want;
};

TEST(JoinPosixPathTest, Table) {
  const JoinCase cases[] = {
      {"a", "b", "a/b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/", "a", "/a"},
      {"/", "", "/"},
      {"a/", "b", "a/b"},
      {"a/", "", "a"},
      {"", "", ""},
      {"/var/lib/", "/credential.json", "/var/lib/credential.json"},
      {"dir", "../x", "x"},
      {"/home/me/.config", "quorin-agent", "/home/me/.config/quorin-agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPosixPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(JoinWindowsPathTest, Table) {
  const JoinCase cases[] = {
      {"a", "b", R"(a\b)"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "", ""},
      {"directory", "file", R"(directory\file)"},
      {R"(C:\Windows\)", "System32", R"(C:\Windows\System32)"},
      {R"(C:\Windows\)", "", R"(C:\Windows)"},
      {R"(C:\)", "Windows", R"(C:\Windows)"},
      {"C:", "a", "C:a"},
      {"C:", R"(a\b)", R"(C:a\b)"},
      {"C:", "", "C:."},
      {"C:", R"(\a)", R"(C:\a)"},
      {"C:.", "a", "C:a"},
      {"C:a", "b", R"(C:a\b)"},
      {R"(\\host\share)", "foo", R"(\\host\share\foo)"},
      {"//host/share", "foo/bar", R"(\\host\share\foo\bar)"},
      {R"(\)", "", R"(\)"},
      {R"(\)", "a", R"(\a)"},
      {R"(\\)", "a", R"(\\a)"},
      {R"(\)", R"(\\a\b)", R"(\a\b)"},
      {"//", "a", R"(\\a)"},
      {R"(a:\b\c)", R"(x\..\y:\..\..\z)", R"(a:\b\z)"},
      {R"(\)", R"(??\a)", R"(\.\??\a)"},
      {R"(\)", "??", R"(\.\??)"},
      {R"(\\?\C:)", "a", R"(\\?\C:\a)"},
      {R"(\\.\C:)", "a", R"(\\.\C:\a)"},
      {R"(C:\tools\)", "frpc.exe", R"(C:\tools\frpc.exe)"},
      {R"(C:\Users\me\AppData\Roaming)", "quorin-agent",
       R"(C:\Users\me\AppData\Roaming\quorin-agent)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinWindowsPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(PosixDirTest, Table) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/.x", "a/b"},
      {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
      {"/usr/local/bin/quorin-agent", "/usr/local/bin"},
      {"a//b//c", "a/b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PosixDir(in), want) << in;
  }
}

TEST(WindowsDirTest, Table) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "."},
      {R"(abc\def)", "abc"},
      {"abc/def", "abc"},
      {R"(\foo)", R"(\)"},
      {R"(c:\)", R"(c:\)"},
      {"c:.", "c:."},
      {R"(c:\a\b)", R"(c:\a)"},
      {"c:/a/b", R"(c:\a)"},
      {R"(c:a\b)", "c:a"},
      {R"(c:a\b\c)", R"(c:a\b)"},
      {R"(C:\Program Files\Quorin\quorin-agent.exe)",
       R"(C:\Program Files\Quorin)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", R"(\\host\share\a)"},
      {"//host/share/a/b", R"(\\host\share\a)"},
      {R"(\\\\)", R"(\\\\)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(WindowsDir(in), want) << in;
  }
}

}  // namespace
}  // namespace quorin
