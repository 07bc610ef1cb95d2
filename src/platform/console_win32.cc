#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/os_error.h"
#include "platform/utf16_win32.h"
#include "platform/write_all_win32.h"

namespace quorin::console {
namespace {

// How many bytes at the end of `s` are the start of a UTF-8 sequence that
// the next write completes; they are held back so that a character split
// between two writes still reaches the console whole.
size_t IncompleteTail(std::string_view s) {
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
    if (GetConsoleMode(h, &mode)) return WriteConsoleText(h, data);
    pending_.clear();  // the stream is no longer a console
    return WriteBytes(h, data);
  }

 private:
  Status WriteBytes(HANDLE h, std::string_view data) {
    if (DWORD err = platform::WriteAll(h, data, 1u << 20);
        err != ERROR_SUCCESS) {
      return Fail(platform::PathError("write", name_, err));
    }
    return {};
  }

  Status WriteConsoleText(HANDLE h, std::string_view data) {
    pending_.append(data);
    size_t keep = IncompleteTail(pending_);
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
  std::string pending_;  // held-back start of a split character
};

}  // namespace

Writer* Stdout() {
  static StdHandleWriter w(STD_OUTPUT_HANDLE, "/dev/stdout");
  return &w;
}

Writer* Stderr() {
  static StdHandleWriter w(STD_ERROR_HANDLE, "/dev/stderr");
  return &w;
}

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

void IgnoreBrokenPipe() {}

}  // namespace quorin::console
