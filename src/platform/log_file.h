// A log file for a program without a console (the agent as a service): what
// is written is appended to the file; when a write would take the file past
// its size limit, the file becomes `<name>.1` (replacing the one before) and
// a new file takes its name, so at most two files of about the limit each are
// kept. The file is opened without following a link at its name and created
// owner-only (mode 0600; the owner-only access list on Windows), like the
// other files of the data directory.
#ifndef QUORIN_PLATFORM_LOG_FILE_H_
#define QUORIN_PLATFORM_LOG_FILE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace quorin::logfile {

inline constexpr uint64_t kRotateSize = uint64_t{10} << 20;  // 10 MiB

namespace internal {

// One open file, written at its end.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Opens `path` for appending, creating it when missing. A symbolic link at
// `path`, or anything that is not a regular file with a single name, is
// refused rather than written through. `size` receives the current size.
Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path,
                                               uint64_t* size);

}  // namespace internal

class File : public Writer {
 public:
  // Opens (or creates) `path`; `limit` is the size at which it rotates.
  static Result<std::unique_ptr<File>> Open(const std::string& path,
                                            uint64_t limit = kRotateSize);

  // Appends all of `data`, first rotating when it would not fit under the
  // limit. Safe from several threads; each call's data stays in one piece.
  // A rotation that fails (a reader holding the old file on Windows, say)
  // is retried on a later write; until then the file grows on.
  Status Write(std::string_view data) override;

 private:
  File(std::string path, uint64_t limit,
       std::unique_ptr<internal::AppendFile> file, uint64_t size);
  void rotateLocked();

  const std::string path_;
  const uint64_t limit_;
  std::mutex mu_;
  std::unique_ptr<internal::AppendFile> file_;
  uint64_t size_;
  bool renamed_ = false;  // file_ already carries the ".1" name
};

}  // namespace quorin::logfile

#endif  // QUORIN_PLATFORM_LOG_FILE_H_
