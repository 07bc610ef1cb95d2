// UTF-8 <-> UTF-16 at the Windows API edge. Inside the agent every text is
// UTF-8; the W functions of Windows take and give UTF-16.
#ifndef QUORIN_PLATFORM_UTF16_WIN32_H_
#define QUORIN_PLATFORM_UTF16_WIN32_H_

#include <windows.h>

#include <string>
#include <string_view>

namespace quorin::platform {

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring ToUtf16(std::string_view s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                      w.data(), n);
  return w;
}

// Unpaired surrogates become U+FFFD.
inline std::string FromUtf16(std::wstring_view w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                      s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace quorin::platform

#endif  // QUORIN_PLATFORM_UTF16_WIN32_H_
