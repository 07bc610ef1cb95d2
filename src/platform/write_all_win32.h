// Writing a whole buffer to a Windows handle (file, pipe or console).
#ifndef QUORIN_PLATFORM_WRITE_ALL_WIN32_H_
#define QUORIN_PLATFORM_WRITE_ALL_WIN32_H_

#include <windows.h>

#include <string_view>

namespace quorin::platform {

// Writes all of `data` to `h` in pieces of at most `max_chunk` bytes (one
// WriteFile takes a DWORD's worth, and a pipe less gladly than a file).
// Returns ERROR_SUCCESS, or the GetLastError code of the write that failed.
inline DWORD WriteAll(HANDLE h, std::string_view data, DWORD max_chunk) {
  while (!data.empty()) {
    DWORD chunk =
        data.size() > max_chunk ? max_chunk : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) {
      return GetLastError();
    }
    data.remove_prefix(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace quorin::platform

#endif  // QUORIN_PLATFORM_WRITE_ALL_WIN32_H_
