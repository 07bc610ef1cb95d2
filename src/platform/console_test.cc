#include "platform/console.h"
#include "platform/console_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/utf16_win32.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorin::console {
namespace {

using test::TempDir;

#ifdef _WIN32
using Handle = HANDLE;
const Handle kNoHandle = INVALID_HANDLE_VALUE;

// Pipes and files for the standard streams, closed at the end of the test.
class Handles {
 public:
  ~Handles() {
    for (HANDLE h : owned_) CloseHandle(h);
  }
  // The write end of a new pipe; Read() reads from its other end.
  HANDLE Pipe() {
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    owned_.push_back(r);
    owned_.push_back(w);
    read_ = r;
    return w;
  }
  HANDLE Duplicate(HANDLE h) {
    HANDLE d = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    owned_.push_back(d);
    return d;
  }
  HANDLE File(const std::string& path) {
    HANDLE h = CreateFileW(platform::ToUtf16(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    owned_.push_back(h);
    return h;
  }
  // What the last pipe holds (after its writers are done).
  std::string Read(size_t n) {
    std::string s(n, '\0');
    DWORD got = 0;
    EXPECT_TRUE(
        ReadFile(read_, s.data(), static_cast<DWORD>(n), &got, nullptr));
    s.resize(got);
    return s;
  }

 private:
  std::vector<HANDLE> owned_;
  HANDLE read_ = nullptr;
};

// Points the process's standard output and error at `out` and `err` for the
// life of the object. The C runtime keeps its own descriptors, so the test's
// own output still reaches the real streams meanwhile.
class Redirect {
 public:
  Redirect(HANDLE out, HANDLE err)
      : out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        err_(GetStdHandle(STD_ERROR_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
  }
  ~Redirect() {
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    SetStdHandle(STD_ERROR_HANDLE, err_);
  }

 private:
  HANDLE out_, err_;
};
#else
using Handle = int;
const Handle kNoHandle = -1;

class Handles {
 public:
  ~Handles() {
    for (int fd : owned_) ::close(fd);
  }
  int Pipe() {
    int p[2] = {-1, -1};
    EXPECT_EQ(::pipe(p), 0);
    owned_.push_back(p[0]);
    owned_.push_back(p[1]);
    read_ = p[0];
    return p[1];
  }
  int Duplicate(int fd) {
    int d = ::dup(fd);
    EXPECT_GE(d, 0);
    owned_.push_back(d);
    return d;
  }
  int File(const std::string& path) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    owned_.push_back(fd);
    return fd;
  }
  std::string Read(size_t n) {
    std::string s(n, '\0');
    ssize_t got = ::read(read_, s.data(), n);
    EXPECT_GE(got, 0);
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
  }

 private:
  std::vector<int> owned_;
  int read_ = -1;
};

// Points descriptors 1 and 2 at `out` and `err` (or closes them, for
// kNoHandle) for the life of the object. The test's own output is flushed
// first, so none of it lands in the test's pipes.
class Redirect {
 public:
  Redirect(int out, int err) : out_(::dup(1)), err_(::dup(2)) {
    std::fflush(nullptr);
    point(1, out);
    point(2, err);
  }
  ~Redirect() {
    std::fflush(nullptr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }

 private:
  static void point(int target, int fd) {
    if (fd == kNoHandle) {
      ::close(target);
    } else {
      ::dup2(fd, target);
    }
  }
  int out_, err_;
};
#endif

TEST(StdoutIsStderrTest, PipesFilesAndMissingStreams) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<std::pair<Handle, Handle>(Handles&)> streams;
    bool same;
  };
  const Case cases[] = {
      {"one pipe for both",
       [](Handles& h) {
         Handle p = h.Pipe();
         return std::pair(p, p);
       },
       true},
      {"one pipe, two handles",
       [](Handles& h) {
         Handle p = h.Pipe();
         return std::pair(p, h.Duplicate(p));
       },
       true},
      {"two pipes", [](Handles& h) { return std::pair(h.Pipe(), h.Pipe()); },
       false},
      {"one file opened twice",
       [&](Handles& h) {
         return std::pair(h.File(tmp.Join("a.log")), h.File(tmp.Join("a.log")));
       },
       true},
      {"two files",
       [&](Handles& h) {
         return std::pair(h.File(tmp.Join("a.log")), h.File(tmp.Join("b.log")));
       },
       false},
      {"a file and a pipe",
       [&](Handles& h) {
         return std::pair(h.File(tmp.Join("a.log")), h.Pipe());
       },
       false},
      {"no standard error",
       [](Handles& h) { return std::pair(h.Pipe(), kNoHandle); }, false},
      {"no standard output",
       [](Handles& h) { return std::pair(kNoHandle, h.Pipe()); }, false},
  };
  for (const Case& c : cases) {
    Handles handles;
    auto [out, err] = c.streams(handles);
    bool same;
    {
      Redirect redirect(out, err);
      same = StdoutIsStderr();
    }
    EXPECT_EQ(same, c.same) << c.name;
  }
}

// Only a console has its escape sequences dropped: a pipe or file receives
// the bytes as they were written.
TEST(ConsoleWriterTest, RedirectedOutputKeepsEscapeSequences) {
  Handles handles;
  Handle pipe = handles.Pipe();
  const std::string text = "\x1b[1;34mcolour \xc3\xa9\n\x1b[0m";
  bool written;
  {
    Redirect redirect(pipe, pipe);
    EnableColours();  // not a console: changes nothing
    written =
        internal::RawStdout()->Write(text).has_value() &&
        internal::RawStderr()->Write(text).has_value();
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(handles.Read(2 * text.size() + 1), text + text);
}

#ifdef _WIN32
// Needs a console, which test runners do not give (they give pipes): run the
// test by hand in a console window, or under Wine in a terminal. A screen
// buffer of its own keeps the window's text as it was.
TEST(ConsoleWriterTest, ConsoleWithoutVirtualTerminalDropsEscapeSequences) {
  HANDLE buffer = CreateConsoleScreenBuffer(
      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      CONSOLE_TEXTMODE_BUFFER, nullptr);
  DWORD mode = 0;
  if (buffer == INVALID_HANDLE_VALUE || !GetConsoleMode(buffer, &mode)) {
    if (buffer != INVALID_HANDLE_VALUE) CloseHandle(buffer);
    GTEST_SKIP() << "no console";
  }
  HANDLE window = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(
      SetConsoleMode(buffer, mode & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING));
  bool same, written = true;
  {
    Redirect redirect(buffer, window);
    same = StdoutIsStderr();  // two handles, one console
    // A sequence and a character each split between two writes.
    for (const char* piece :
         {"ab\x1b[1;3", "4mc\303", "\251d\033]0;title\ae"}) {
      written = written && internal::RawStdout()->Write(piece).has_value();
    }
  }
  std::wstring shown(8, L' ');
  DWORD got = 0;
  EXPECT_TRUE(
      ReadConsoleOutputCharacterW(buffer, shown.data(), 8, COORD{0, 0}, &got));
  CloseHandle(window);
  CloseHandle(buffer);
  EXPECT_TRUE(same);
  ASSERT_TRUE(written);
  EXPECT_EQ(platform::FromUtf16(shown), "abc\303\251de  ");
}
#endif

}  // namespace
}  // namespace quorin::console
