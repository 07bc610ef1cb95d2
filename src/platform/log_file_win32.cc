#include <windows.h>

#include <memory>
#include <string>

#include "platform/log_file.h"
#include "platform/os_error.h"
#include "platform/owner_only_win32.h"
#include "platform/utf16_win32.h"
#include "platform/write_all_win32.h"

namespace quorin::logfile::internal {
namespace {

using platform::PathError;
using platform::WriteAll;

class WinAppendFile : public AppendFile {
 public:
  WinAppendFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinAppendFile() override { CloseHandle(h_); }

  Status Write(std::string_view data) override {
    if (DWORD err = WriteAll(h_, data, 1u << 30); err != ERROR_SUCCESS) {
      return Fail(PathError("write", path_, err));
    }
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path,
                                               uint64_t* size) {
  // Used only when the file is created.
  auto sd = platform::OwnerOnlyDescriptor(/*inherit=*/false);
  if (!sd) return Fail(Error::Prefix("open " + path + ": ", sd.error()));
  // Not inheritable: frpc must not hold the log open. Append-only access
  // writes at the end whatever others do; sharing for deletion lets the
  // rotation rename the file while it is open, and readers may follow it. A
  // reparse point (symbolic link) is opened as itself and refused below.
  SECURITY_ATTRIBUTES sa = {sizeof sa, sd->get(), FALSE};
  HANDLE h = CreateFileW(
      platform::ToUtf16(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(PathError("open", path, GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return Fail(PathError("stat", path, err));
  }
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      info.nNumberOfLinks != 1) {
    CloseHandle(h);
    return Fail("open " + path + ": not a regular file with a single name");
  }
  *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::unique_ptr<AppendFile>(new WinAppendFile(h, path));
}

}  // namespace quorin::logfile::internal
