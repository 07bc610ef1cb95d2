#include <windows.h>

#include <string>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/os_error.h"
#include "platform/owner_only_win32.h"
#include "platform/utf16_win32.h"

namespace quorin::lock {

using platform::PathError;

namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The locked range: the first byte. Windows allows locking past the end of
// a file, so the lock file stays empty.
constexpr DWORD kRangeLow = 1, kRangeHigh = 0;

}  // namespace

Result<FileLock> FileLock::lockFile(const std::string& path, bool create) {
  auto sd = platform::OwnerOnlyDescriptor(/*inherit=*/false);
  if (!sd) return Fail(Error::Prefix("open " + path + ": ", sd.error()));
  // Not inheritable, whatever list of handles a launch passes on: a child
  // holding the lock would block the next start.
  SECURITY_ATTRIBUTES sa = {sizeof sa, sd->get(), FALSE};
  // Read access is enough for LockFileEx. Reading and writing are shared so
  // that the next process can open the file and find it locked; deleting is
  // not, so that nobody can remove or rename the file while it is open here
  // and let a second process lock a new one. A reparse point (symbolic link)
  // is opened as itself and refused below.
  HANDLE h = CreateFileW(platform::ToUtf16(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(PathError("open", path, GetLastError()));
  }
  FileLock opened(reinterpret_cast<intptr_t>(h));  // closes on every way out
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    return Fail(PathError("stat", path, GetLastError()));
  }
  if (info.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail("open " + path + ": not a regular file");
  }
  OVERLAPPED at = {};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 kRangeLow, kRangeHigh, &at)) {
    return opened;
  }
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION) return FileLock();
  return Fail(PathError("lock", path, err));
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  return lockFile(path, /*create=*/true);
}

// A directory cannot be locked here; the lock file, which cannot be removed
// while it is open, stands for it.
Result<FileLock> FileLock::TryAcquireDir(const std::string& dir,
                                         const std::string& name) {
  return lockFile(fs::JoinPath(dir, name), /*create=*/true);
}

Result<bool> FileLock::HeldElsewhere(const std::string& dir,
                                     const std::string& name) {
  // A held lock file cannot have been removed: none there, no holder.
  auto file = lockFile(fs::JoinPath(dir, name), /*create=*/false);
  if (!file) {
    if (file.error().Is(ErrorKind::kNotExist)) return false;
    return Fail(file.error());
  }
  return !file->held();
}

void FileLock::release() {
  if (handle_ == kNone) return;
  HANDLE h = asHandle(handle_);
  OVERLAPPED at = {};
  // Unlocked before the close: Windows releases the locks of a closed handle
  // only "when resources allow".
  (void)UnlockFileEx(h, 0, kRangeLow, kRangeHigh, &at);
  CloseHandle(h);
  handle_ = kNone;
}

}  // namespace quorin::lock
