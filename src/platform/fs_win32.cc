#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_access.h"
#include "platform/fs_internal.h"
#include "platform/os_error.h"
#include "platform/owner_only_win32.h"
#include "platform/utf16_win32.h"
#include "platform/write_all_win32.h"

namespace quorin::fs {
namespace {

using platform::LocalFreeDeleter;
using platform::OwnerOnlyDescriptor;
using platform::PathError;
using platform::ToUtf16;
using platform::WriteAll;

struct HandleCloser {
  void operator()(void* h) const { CloseHandle(h); }
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume name that starts `p`: "C:" or "\\server\share".
size_t VolumeNameLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) &&
      !IsSeparator(p[2]) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !IsSeparator(p[i])) ++i;  // server
    if (i + 1 < p.size() && !IsSeparator(p[i + 1])) {
      ++i;
      while (i < p.size() && !IsSeparator(p[i])) ++i;  // share
      return i;
    }
  }
  return 0;
}

// Whether a POSIX mode keeps group and others out: such directories and
// files get the owner-only descriptor.
bool OwnerOnly(unsigned mode) { return (mode & 077) == 0; }

}  // namespace

std::string CleanPath(std::string_view p) { return CleanWindowsPath(p); }
std::string JoinPath(std::string_view a, std::string_view b) {
  return JoinWindowsPath(a, b);
}
std::string DirName(std::string_view p) { return WindowsDir(p); }

Status MakeDirs(const std::string& dir, unsigned mode) {
  std::wstring wdir = ToUtf16(dir);
  DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail("mkdir " + dir + ": not a directory");
  }
  // The parent is everything before the last element; the volume name
  // itself ("C:", "\\server\share") is never created.
  size_t i = dir.size();
  while (i > 0 && IsSeparator(dir[i - 1])) --i;
  while (i > 0 && !IsSeparator(dir[i - 1])) --i;
  if (i > 0) --i;
  if (i > VolumeNameLength(dir)) {
    if (auto st = MakeDirs(dir.substr(0, i), mode); !st) return st;
  }
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
  std::unique_ptr<void, LocalFreeDeleter> sd;
  if (OwnerOnly(mode)) {
    auto made = OwnerOnlyDescriptor(/*inherit=*/true);
    if (!made) return Fail(Error::Prefix("mkdir " + dir + ": ", made.error()));
    sd = std::move(*made);
    sa.lpSecurityDescriptor = sd.get();
  }
  if (!CreateDirectoryW(wdir.c_str(), &sa)) {
    DWORD err = GetLastError();
    // Lost a race with another creator, or "dir\." of an existing directory.
    attrs = GetFileAttributesW(wdir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return Fail(PathError("mkdir", dir, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit,
                             std::string_view what) {
  // FILE_SHARE_DELETE lets a writer rename a new file over this one while we
  // read (the agent replaces status.json whenever `status` may be reading
  // it); we go on reading the old file. Wine and older Windows refuse such a
  // rename all the same, so the file is held open no longer than it takes.
  // OPEN_REPARSE_POINT opens a link or junction itself rather than what it
  // names, and BACKUP_SEMANTICS lets a directory open, so that both are
  // refused below as what they are.
  HANDLE h = CreateFileW(ToUtf16(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                             FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(PathError("open", path, GetLastError()));
  }
  std::unique_ptr<void, HandleCloser> closer(h);
  // A device or a pipe would answer reads for as long as it likes.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(internal::NotRegularFile(path, "a device or pipe"));
  }
  // Not GetFileInformationByHandle, which also asks about the volume: under
  // Wine that keeps the file open six times as long.
  FILE_ATTRIBUTE_TAG_INFO tag;
  LARGE_INTEGER size;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag,
                                    sizeof tag) ||
      !GetFileSizeEx(h, &size)) {
    return Fail(PathError("stat", path, GetLastError()));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(internal::NotRegularFile(
        path, "a symbolic link, junction or other reparse point"));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Fail(internal::NotRegularFile(path, "a directory"));
  }
  if (static_cast<uint64_t>(size.QuadPart) > limit) {
    return Fail(internal::TooLarge(path, limit, what));
  }
  std::string data;
  data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[16384];
  for (;;) {
    // One byte more than the bound allows shows a file that grew past it.
    size_t room = limit - data.size();
    DWORD want = static_cast<DWORD>(room < sizeof buf ? room + 1 : sizeof buf);
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      return Fail(PathError("read", path, GetLastError()));
    }
    if (n == 0) break;
    if (n > room) return Fail(internal::TooLarge(path, limit, what));
    data.append(buf, n);
  }
  return data;
}

namespace {

constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// "BUILTIN\Users" for a message; the SID itself when it has no name.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len,
                         &use)) {
    return platform::FromUtf16(sidText(sid));
  }
  std::wstring full = domain_len > 0 ? std::wstring(domain) + L"\\" + name
                                     : std::wstring(name);
  return platform::FromUtf16(full);
}

// Whether the user account `sid` belongs to the local Administrators group,
// also through a domain group. Such an account can take any folder anyway,
// so its access gives nothing away; it is how a folder that an
// administrator enrolled into (and so may write) serves a LocalSystem
// service.
bool isAdministrator(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len,
                         &use) ||
      use != SidTypeUser) {
    return false;
  }
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins_sid;
  wchar_t admins[256], admins_domain[256];
  DWORD admins_len = 256, admins_domain_len = 256;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid,
                          &admins_size) ||
      !LookupAccountSidW(nullptr, admins_sid, admins, &admins_len,
                         admins_domain, &admins_domain_len, &use)) {
    return false;
  }
  const std::wstring account = std::wstring(domain) + L"\\" + name;
  LOCALGROUP_USERS_INFO_0* groups = nullptr;
  DWORD read = 0, total = 0;
  if (NetUserGetLocalGroups(nullptr, account.c_str(), 0, LG_INCLUDE_INDIRECT,
                            reinterpret_cast<BYTE**>(&groups),
                            MAX_PREFERRED_LENGTH, &read,
                            &total) != NERR_Success) {
    return false;
  }
  bool member = false;
  for (DWORD i = 0; i < read && !member; ++i) {
    member = _wcsicmp(groups[i].lgrui0_name, admins) == 0;
  }
  NetApiBufferFree(groups);
  return member;
}

internal::Principal principalOf(PSID sid, const std::wstring& self) {
  using internal::Principal;
  std::wstring text = sidText(sid);
  if (text == self) return Principal::kSelf;
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return Principal::kSystem;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
    return Principal::kAdministrators;
  }
  if (IsWellKnownSid(sid, WinCreatorOwnerSid)) return Principal::kCreatorOwner;
  if (IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
    return Principal::kOwnerRights;
  }
  if (text == kTrustedInstallerSid) return Principal::kTrustedInstaller;
  if (isAdministrator(sid)) return Principal::kAdministrators;
  return Principal::kOther;
}

// The owner and access list of `dir`, for the rule in fs_access.h. Object
// entries (typed by object GUIDs) and callback entries do not occur on
// files; they count as grants to someone else, which errs on the side of
// refusing.
Result<internal::DirAccess> readAccess(const std::string& dir,
                                       const std::wstring& self) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(
      ToUtf16(dir).c_str(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
      &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return Fail(PathError("stat", dir, err));
  std::unique_ptr<void, LocalFreeDeleter> free_sd(sd);
  internal::DirAccess access;
  // Names are looked up only where a message may need them: for a domain
  // account that can mean asking the domain controller.
  access.Owner = principalOf(owner, self);
  access.OwnerName = platform::FromUtf16(sidText(owner));
  if (access.Owner == internal::Principal::kOther) {
    access.OwnerName = accountName(owner);
  }
  access.NullDacl = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    internal::AccessEntry e;
    e.InheritOnly = header->AceFlags & INHERIT_ONLY_ACE;
    e.Inherited = header->AceFlags & INHERITED_ACE;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
        header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &allowed->SidStart;
      e.Allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      e.Mask = allowed->Mask;
      e.Who = principalOf(sid, self);
      e.Sid = platform::FromUtf16(sidText(sid));
      e.Name = e.Who == internal::Principal::kOther ? accountName(sid) : e.Sid;
    } else {
      e.Mask = ~0u;
      e.Sid = e.Name = "an entry of type " + std::to_string(header->AceType);
    }
    access.Entries.push_back(std::move(e));
  }
  return access;
}

// Wine makes up a directory's access list from its Unix mode, with no
// counterpart of the sticky bit: /tmp (1777), which no user can rename
// another's entries out of, shows there as a list that lets Everyone delete
// inside. Windows has no such directories, and the Linux build walks the
// same parents with the sticky bit in view, so under Wine only the data
// directory itself is judged (a directory that others can write to still
// shows as such there, and is refused).
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

}  // namespace

Status CheckPrivateDir(const std::string& dir, std::string_view what) {
  DWORD attrs = GetFileAttributesW(ToUtf16(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return Fail(PathError("stat", dir, GetLastError()));
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  auto self = platform::CurrentUserSid();
  if (!self) return Fail(Error::Prefix("stat " + dir + ": ", self.error()));
  auto access = readAccess(dir, *self);
  if (!access) return Fail(access.error());
  const std::string self_text = platform::FromUtf16(*self);
  if (std::string why = internal::JudgeDataDir(*access, what, dir, self_text);
      !why.empty()) {
    return Fail(why);
  }
  if (underWine()) return {};
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(ToUtf16(dir).c_str(), MAX_PATH * 4, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 4) {
    return Fail(PathError("stat", dir, GetLastError()));
  }
  std::string path = platform::FromUtf16(full);
  for (std::string parent = DirName(path); parent != path;
       path = parent, parent = DirName(parent)) {
    auto above = readAccess(parent, *self);
    if (!above) return Fail(above.error());
    if (std::string why = internal::JudgeParentDir(*above, what, dir, parent);
        !why.empty()) {
      return Fail(why);
    }
  }
  return {};
}

namespace internal {
namespace {

class Win32WriteOps : public WriteOps {
 public:
  ~Win32WriteOps() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  // DeleteFileW removes a link itself on Windows, but Wine takes a Unix
  // link for the file it names and deletes that file. A rename replaces the
  // link itself in both, so whatever is at `path` is first replaced by an
  // empty file of our own, which is then deleted.
  Status RemoveFile(const std::string& path) override {
    std::wstring w = ToUtf16(path);
    std::wstring own;
    for (int i = 0;; ++i) {
      own = w + L".del" + (i > 0 ? std::to_wstring(i) : L"");
      HANDLE h = CreateFileW(own.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        break;
      }
      DWORD err = GetLastError();
      if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) ||
          i == 99) {
        return Fail(PathError("remove", path, err));
      }
    }
    if (!MoveFileExW(own.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      DWORD err = GetLastError();
      DeleteFileW(own.c_str());
      return Fail(PathError("remove", path, err));
    }
    if (!DeleteFileW(w.c_str())) {
      return Fail(PathError("remove", path, GetLastError()));
    }
    return {};
  }

  Status CreateNew(const std::string& path, unsigned mode) override {
    path_ = path;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
    std::unique_ptr<void, LocalFreeDeleter> sd;
    if (OwnerOnly(mode)) {
      auto made = OwnerOnlyDescriptor(/*inherit=*/false);
      if (!made) {
        return Fail(Error::Prefix("open " + path + ": ", made.error()));
      }
      sd = std::move(*made);
      sa.lpSecurityDescriptor = sd.get();
    }
    DWORD attrs =
        (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // CREATE_NEW fails on any existing name, and with OPEN_REPARSE_POINT a
    // link planted there is never followed to create its target.
    h_ = CreateFileW(ToUtf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                     CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      return Fail(PathError("open", path, GetLastError()));
    }
    return {};
  }

  Status OpenExisting(const std::string& path) override {
    path_ = path;
    // FlushFileBuffers wants a handle with write access.
    h_ = CreateFileW(ToUtf16(path).c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      return Fail(PathError("open", path, GetLastError()));
    }
    return {};
  }

  Status Write(std::string_view data) override {
    if (DWORD err = WriteAll(h_, data, 1u << 30); err != ERROR_SUCCESS) {
      return Fail(PathError("write", path_, err));
    }
    return {};
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) {
      return Fail(PathError("sync", path_, GetLastError()));
    }
    return {};
  }

  Status Close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return Fail(PathError("close", path_, GetLastError()));
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    return fs::Rename(from, to);
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::string path_;
};

}  // namespace

std::unique_ptr<WriteOps> NativeWriteOps() {
  return std::make_unique<Win32WriteOps>();
}

}  // namespace internal

Status Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(ToUtf16(from).c_str(), ToUtf16(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return Fail(PathError("rename", from + " " + to, GetLastError()));
  }
  return {};
}

Status Remove(const std::string& path) {
  std::wstring w = ToUtf16(path);
  if (DeleteFileW(w.c_str())) return {};
  DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  DWORD dir_err = GetLastError();
  // Both failed: the directory error is the real one for a directory; a
  // read-only file must lose that attribute before it can be deleted.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    err = GetLastError();
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    err = dir_err;
  } else if (attrs & FILE_ATTRIBUTE_READONLY) {
    if (SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(w.c_str())) return {};
      err = GetLastError();
    }
  }
  return Fail(PathError("remove", path, err));
}

Status Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(ToUtf16(path).c_str(), GetFileExInfoStandard,
                            &data)) {
    return Fail(PathError("stat", path, GetLastError()));
  }
  return {};
}

}  // namespace quorin::fs
