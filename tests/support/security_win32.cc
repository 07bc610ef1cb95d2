// Reading a file's DACL, and telling Wine from Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include "platform/utf16_win32.h"
#include "support/security_win32.h"

namespace quorin::test {

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

std::optional<Dacl> ReadDacl(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(platform::ToUtf16(path).c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<Dacl> out = Dacl{};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) out.reset();
  if (out) {
    out->is_protected = (control & SE_DACL_PROTECTED) != 0;
    out->present = acl != nullptr;
  }
  for (DWORD i = 0; out && acl != nullptr && i < acl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) {
      out.reset();
      break;
    }
    // The access mask sits at the same place in every ACE type.
    out->entries.push_back(
        {ace->AceType, reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask});
  }
  LocalFree(sd);
  return out;
}

}  // namespace quorin::test
