// The steps behind fs::WriteFile and fs::WriteFileAtomic, shared by the
// POSIX and Windows builds. The steps themselves are an interface so that
// tests can see their order (the data must reach the disk before the rename)
// and make any one of them fail. Also the refusals of fs::ReadFile, worded
// the same in both builds.
#ifndef QUORIN_PLATFORM_FS_INTERNAL_H_
#define QUORIN_PLATFORM_FS_INTERNAL_H_

#include <cstddef>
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

// "read /x/credential.json: not a regular file (a FIFO)", `there` saying
// what is at the name.
inline Error NotRegularFile(const std::string& path, std::string_view there) {
  return Error("read " + path + ": not a regular file (" + std::string(there) +
               ")");
}

// "/x/credential.json: credential file too large (more than 64 KiB)".
inline Error TooLarge(const std::string& path, size_t limit,
                      std::string_view what) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * kKiB;
  std::string bound;
  if (limit >= kMiB && limit % kMiB == 0) {
    bound = std::to_string(limit / kMiB) + " MiB";
  } else if (limit >= kKiB && limit % kKiB == 0) {
    bound = std::to_string(limit / kKiB) + " KiB";
  } else {
    bound = std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
  }
  return Error(path + ": " + std::string(what) + " too large (more than " +
               bound + ")");
}

}  // namespace quorin::fs::internal

#endif  // QUORIN_PLATFORM_FS_INTERNAL_H_
