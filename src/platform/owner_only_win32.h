// Owner-only access on Windows, the counterpart of modes 0700 and 0600, for
// the data directory and the files created in it.
#ifndef QUORIN_PLATFORM_OWNER_ONLY_WIN32_H_
#define QUORIN_PLATFORM_OWNER_ONLY_WIN32_H_

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/os_error.h"

namespace quorin::platform {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// The account this process runs as, in the string form of its SID
// ("S-1-5-21-...", "S-1-5-18" for LocalSystem).
inline Result<std::wstring> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(OsError("OpenProcessToken", GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> info(new unsigned char[size > 0 ? size : 1]);
  if (!GetTokenInformation(token, TokenUser, info.get(), size, &size)) {
    DWORD err = GetLastError();
    CloseHandle(token);
    return Fail(OsError("GetTokenInformation", err));
  }
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(
          reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid, &sid)) {
    return Fail(OsError("ConvertSidToStringSid", GetLastError()));
  }
  std::wstring text = sid;
  LocalFree(sid);
  return text;
}

// A security descriptor whose protected DACL gives full control to the
// current user, SYSTEM and the Administrators group and to nobody else, the
// way Windows protects a user's own profile folders. `inherit` makes the
// entries apply to everything later created inside a directory.
inline Result<std::unique_ptr<void, LocalFreeDeleter>> OwnerOnlyDescriptor(
    bool inherit) {
  auto sid = CurrentUserSid();
  if (!sid) return Fail(sid.error());
  std::wstring flags = inherit ? L"OICI" : L"";
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags +
                      L";FA;;;BA)(A;" + flags + L";FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(OsError("ConvertStringSecurityDescriptorToSecurityDescriptor",
                        GetLastError()));
  }
  return std::unique_ptr<void, LocalFreeDeleter>(sd);
}

}  // namespace quorin::platform

#endif  // QUORIN_PLATFORM_OWNER_ONLY_WIN32_H_
