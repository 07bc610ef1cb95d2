// Size-based rotation of the log file, the same on every system.
#include "platform/log_file.h"

#include <utility>

#include "platform/fs.h"

namespace quorin::logfile {

Result<std::unique_ptr<File>> File::Open(const std::string& path,
                                         uint64_t limit) {
  uint64_t size = 0;
  auto file = internal::OpenAppend(path, &size);
  if (!file) return Fail(file.error());
  return std::unique_ptr<File>(new File(path, limit, std::move(*file), size));
}

File::File(std::string path, uint64_t limit,
           std::unique_ptr<internal::AppendFile> file, uint64_t size)
    : path_(std::move(path)),
      limit_(limit),
      file_(std::move(file)),
      size_(size) {}

Status File::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty file takes even an oversized write: rotating it would only
  // throw away the previous file.
  if (size_ > 0 && size_ + data.size() > limit_) rotateLocked();
  Status st = file_->Write(data);
  // Counted even after a failure, which may have written part of it.
  size_ += data.size();
  return st;
}

void File::rotateLocked() {
  // Renamed while still open (both systems allow it, Windows because the
  // file is shared for deletion), so a failure leaves everything in place.
  if (!renamed_) {
    if (!fs::Rename(path_, path_ + ".1")) return;
    renamed_ = true;
  }
  uint64_t size = 0;
  auto fresh = internal::OpenAppend(path_, &size);
  // Without a new file the records go on into the old one under its new
  // name, and the next write tries to open one again.
  if (!fresh) return;
  renamed_ = false;
  file_ = std::move(*fresh);
  size_ = size;
}

}  // namespace quorin::logfile
