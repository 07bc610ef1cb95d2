// The steps behind fs::WriteFile and fs::WriteFileAtomic, shared by the
// POSIX and Windows builds. The steps themselves are an interface so that
// tests can see their order (the data must reach the disk before the rename)
// and make any one of them fail.
#ifndef QUORIN_PLATFORM_FS_INTERNAL_H_
#define QUORIN_PLATFORM_FS_INTERNAL_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace quorin::fs::internal {

// One file being written at a time.
class WriteOps {
 public:
  virtual ~WriteOps() = default;
  // Removes a file or a link (never what a link points to). A missing
  // entry is an error of kind kNotExist.
  virtual Status RemoveFile(const std::string& path) = 0;
  // Creates `path`, failing when anything is there already, even a dangling
  // link, and opens it for writing.
  virtual Status CreateNew(const std::string& path, unsigned mode) = 0;
  // Opens the existing file `path`, not through a link, to sync it.
  virtual Status OpenExisting(const std::string& path) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Makes what was written durable (fsync, FlushFileBuffers).
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
};

// The operating system's steps.
std::unique_ptr<WriteOps> NativeWriteOps();

Status WriteFile(WriteOps& ops, const std::string& path, std::string_view data,
                 unsigned mode, Durability durability);
Status SyncFile(WriteOps& ops, const std::string& path);
Status WriteFileAtomic(WriteOps& ops, const std::string& path,
                       std::string_view data, unsigned mode);

}  // namespace quorin::fs::internal

#endif  // QUORIN_PLATFORM_FS_INTERNAL_H_
