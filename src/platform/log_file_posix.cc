#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/log_file.h"
#include "platform/os_error.h"
#include "platform/write_all_posix.h"

namespace quorin::logfile::internal {
namespace {

using platform::PathError;
using platform::WriteAll;

class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppendFile() override { close(fd_); }

  Status Write(std::string_view data) override {
    if (int err = WriteAll(fd_, data); err != 0) {
      return Fail(PathError("write", path_, err));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path,
                                               uint64_t* size) {
  // O_NONBLOCK only so that a FIFO at the name cannot hang the open; it is
  // refused below and means nothing to a regular file.
  int fd;
  do {
    fd = ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
        0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Fail(PathError("stat", path, err));
  }
  // A second name (a hard link someone planted) would have the records
  // written into a file of theirs.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return Fail("open " + path + ": not a regular file with a single name");
  }
  *size = static_cast<uint64_t>(st.st_size);
  return std::unique_ptr<AppendFile>(new PosixAppendFile(fd, path));
}

}  // namespace quorin::logfile::internal
