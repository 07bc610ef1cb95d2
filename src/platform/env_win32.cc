/*
 * Backs the env functions with the wide-character Windows API, converting names and values between
 * UTF-8 and UTF-16. Get, Hostname and ExecutablePath each call with a buffer and retry with a
 * larger one when the system says it is too small. The directories come only from AppData and
 * USERPROFILE, and either being empty or unset is an error.
 */
#include <windows.h>

#include <string>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/utf16_win32.h"

namespace quorin::env {

using platform::FromUtf16;
using platform::ToUtf16;

std::optional<std::string> Get(const std::string& name) {
  std::wstring wname = ToUtf16(name);
  std::wstring value(128, L'\0');
  for (;;) {
    // The last error is cleared first so that a stale error code cannot be mistaken for
    // ERROR_ENVVAR_NOT_FOUND below.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(),
                                      static_cast<DWORD>(value.size()));
    if (n == 0) {
      // 0 is also the length of a variable that is set but empty.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return FromUtf16(value);
    }
    // When the buffer is too small, the returned count includes the NUL. A 200-character value
    // gives 201 against 128, the buffer grows to 201, and the next call returns 200, which is
    // below 201.
    value.resize(n);  // n is the size needed, with the terminating NUL
  }
}

Status Set(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(ToUtf16(name).c_str(), ToUtf16(value).c_str())) {
    return Fail(platform::OsError("setenv " + name, GetLastError()));
  }
  return {};
}

Status Unset(const std::string& name) {
  if (!SetEnvironmentVariableW(ToUtf16(name).c_str(), nullptr)) {
    return Fail(platform::OsError("unsetenv " + name, GetLastError()));
  }
  return {};
}

Result<std::string> UserConfigDir() {
  std::string dir = Get("AppData").value_or("");
  if (dir.empty()) return Fail("%AppData% is not defined");
  return dir;
}

Result<std::string> UserHomeDir() {
  std::string dir = Get("USERPROFILE").value_or("");
  if (dir.empty()) return Fail("%userprofile% is not defined");
  return dir;
}

Result<std::string> Hostname() {
  std::wstring name(64, L'\0');
  for (;;) {
    DWORD n = static_cast<DWORD>(name.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
      name.resize(n);
      return FromUtf16(name);
    }
    DWORD err = GetLastError();
    // A failure other than ERROR_MORE_DATA, or a requested size no larger than the current buffer,
    // ends the loop instead of retrying forever.
    if (err != ERROR_MORE_DATA || n <= name.size()) {
      return Fail(platform::OsError("GetComputerNameEx", err));
    }
    name.resize(n);  // n is the size needed, with the terminating NUL
  }
}

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(),
                                 static_cast<DWORD>(path.size()));
    if (n == 0)
      return Fail(platform::OsError("GetModuleFileName", GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return FromUtf16(path);
    }
    // A truncated path returns the full buffer size, so the buffer doubles (260, 520, ...) until
    // the count comes back smaller.
    path.resize(path.size() * 2);  // truncated
  }
}

const char* OsName() { return "windows"; }

const char* ArchName() {
#if defined(_M_ARM64) || defined(__aarch64__)
  return "arm64";
#elif defined(_M_X64) || defined(__x86_64__)
  return "amd64";
#else
  // Any other target reports "386".
  return "386";
#endif
}

}  // namespace quorin::env
