#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <string>

#include "base/ansi.h"
#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/os_error.h"
#include "platform/utf16_win32.h"
#include "platform/write_all_win32.h"

namespace quorin::console {
namespace {

// How many bytes at the end of `s` are the start of a UTF-8 sequence that
// the next write completes; they are held back so that a character split
// between two writes still reaches the console whole.
size_t incompleteTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = (c & 0xE0) == 0xC0   ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 1;
    return need > back ? back : 0;
  }
  return 0;
}

class StdHandleWriter : public Writer {
 public:
  StdHandleWriter(DWORD which, const char* name) : which_(which), name_(name) {}

  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      return Fail(platform::PathError("write", name_, ERROR_INVALID_HANDLE));
    }
    DWORD mode;
    if (GetConsoleMode(h, &mode)) {
      // A console that does not process escape sequences (an older one
      // refuses EnableColours) would show frpc's colours as "<-[1;34m".
      if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        stripped_.clear();
        stripper_.Append(data, &stripped_);
        return writeConsoleText(h, stripped_);
      }
      stripper_ = {};
      return writeConsoleText(h, data);
    }
    // The stream is no longer a console.
    pending_.clear();
    stripper_ = {};
    return writeBytes(h, data);
  }

 private:
  Status writeBytes(HANDLE h, std::string_view data) {
    if (DWORD err = platform::WriteAll(h, data, 1u << 20);
        err != ERROR_SUCCESS) {
      return Fail(platform::PathError("write", name_, err));
    }
    return {};
  }

  Status writeConsoleText(HANDLE h, std::string_view data) {
    pending_.append(data);
    size_t keep = incompleteTail(pending_);
    std::wstring text = platform::ToUtf16(
        std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    std::wstring_view rest(text);
    while (!rest.empty()) {
      // Consoles take bounded pieces; never split a surrogate pair.
      size_t chunk = rest.size() > 8192 ? 8192 : rest.size();
      if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
      DWORD n = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(chunk), &n,
                         nullptr)) {
        return Fail(platform::PathError("write", name_, GetLastError()));
      }
      if (n == 0) n = static_cast<DWORD>(chunk);  // never loop forever
      rest.remove_prefix(n);
    }
    return {};
  }

  DWORD which_;
  const char* name_;
  std::mutex mu_;
  std::string pending_;    // held-back start of a split character
  AnsiStripper stripper_;  // remembers a sequence split between writes
  std::string stripped_;   // reused between writes
};

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// CompareObjectHandles, where the system has it (Windows 10 and later): looked
// up at run time so that the program still starts on older systems.
using CompareObjectHandlesFn = BOOL(WINAPI*)(HANDLE, HANDLE);
CompareObjectHandlesFn compareObjects() {
  static const CompareObjectHandlesFn fn = [] {
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    if (kernelbase == nullptr) return CompareObjectHandlesFn{};
    // Through void(*)(), the function pointer type that casts to any other
    // without a warning.
    return reinterpret_cast<CompareObjectHandlesFn>(
        reinterpret_cast<void (*)()>(
            GetProcAddress(kernelbase, "CompareObjectHandles")));
  }();
  return fn;
}

// Whether two handles of the same kind name one file or pipe by its file
// identity: two handles of one pipe, or one file opened twice, are different
// objects with one identity. A zero index is no identity (some file systems
// give none). GetFileInformationByHandle answers for files on every system;
// the file id answers under Wine for the pipes and files it was started
// with, where CompareObjectHandles sees two objects and the first fails.
bool sameFileIdentity(HANDLE a, HANDLE b) {
  if (GetFileType(a) != GetFileType(b)) return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (GetFileInformationByHandle(a, &ia) &&
      GetFileInformationByHandle(b, &ib)) {
    if (ia.nFileIndexHigh == 0 && ia.nFileIndexLow == 0) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
  }
  FILE_ID_INFO ja, jb;
  if (GetFileInformationByHandleEx(a, FileIdInfo, &ja, sizeof ja) &&
      GetFileInformationByHandleEx(b, FileIdInfo, &jb, sizeof jb)) {
    static const FILE_ID_128 kNoId = {};
    if (std::memcmp(&ja.FileId, &kNoId, sizeof kNoId) == 0) return false;
    return ja.VolumeSerialNumber == jb.VolumeSerialNumber &&
           std::memcmp(&ja.FileId, &jb.FileId, sizeof ja.FileId) == 0;
  }
  return false;
}

}  // namespace

namespace internal {

Writer* RawStdout() {
  // Never destroyed: a thread may still be writing when the process ends.
  static StdHandleWriter* w = new StdHandleWriter(STD_OUTPUT_HANDLE, "/dev/stdout");
  return w;
}

Writer* RawStderr() {
  // Never destroyed: a thread may still be writing when the process ends.
  static StdHandleWriter* w = new StdHandleWriter(STD_ERROR_HANDLE, "/dev/stderr");
  return w;
}

}  // namespace internal

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(platform::FromUtf16(wargv[i]));
  LocalFree(wargv);
  return args;
}

bool StdoutIsStderr() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!usable(out) || !usable(err)) return false;
  if (out == err) return true;
  // A process has one console, whichever handles lead to it.
  DWORD mode;
  if (GetConsoleMode(out, &mode) && GetConsoleMode(err, &mode)) return true;
  if (CompareObjectHandlesFn compare = compareObjects();
      compare != nullptr && compare(out, err)) {
    return true;
  }
  return sameFileIdentity(out, err);
}

namespace {
bool isConsole(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode;
  return usable(h) && GetConsoleMode(h, &mode);
}
}  // namespace

bool StdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }
bool StderrIsTerminal() { return isConsole(STD_ERROR_HANDLE); }

void EnableColours() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode;
    if (!usable(h) || !GetConsoleMode(h, &mode)) continue;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) continue;
    // An older console refuses the mode; the writers then strip instead.
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

void IgnoreBrokenPipe() {}

}  // namespace quorin::console
