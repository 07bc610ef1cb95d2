#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/lock.h"
#include "platform/os_error.h"

namespace quorin::lock {

using platform::PathError;

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  // flock needs no write access, so an existing lock file on a read-only
  // disk can still be locked. O_NONBLOCK keeps a FIFO planted under the
  // name from hanging the open; the type check below then refuses it.
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileLock opened(fd);  // closes the descriptor on every way out
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail("open " + path + ": not a regular file");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return opened;
  if (errno == EWOULDBLOCK) return FileLock();
  return Fail(PathError("lock", path, errno));
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  int fd = static_cast<int>(handle_);
  // Explicitly, not only by the close: a child forked by another thread
  // keeps the open file until its exec closes it.
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
  handle_ = kNone;
}

}  // namespace quorin::lock
