#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/os_error.h"

namespace quorin::lock {

using platform::PathError;

namespace {

// flock(LOCK_EX | LOCK_NB): 0, EWOULDBLOCK when held elsewhere, or the error.
int tryLock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void unlockAndClose(intptr_t fd) {
  // Explicitly, not only by the close: a child forked by another thread
  // keeps the open file until its exec closes it.
  (void)::flock(static_cast<int>(fd), LOCK_UN);
  ::close(static_cast<int>(fd));
}

// `dir` open for flock, which takes no more than read access. The path is
// followed: a data directory reached through a link is still the directory.
Result<int> openDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  return fd;
}

}  // namespace

Result<FileLock> FileLock::lockFile(const std::string& path, bool create) {
  // flock needs no write access, so an existing lock file on a read-only
  // disk can still be locked. O_NONBLOCK keeps a FIFO planted under the
  // name from hanging the open; the type check below then refuses it.
  int fd;
  do {
    fd = ::open(
        path.c_str(),
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0),
        0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileLock opened(fd);  // closes the descriptor on every way out
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail("open " + path + ": not a regular file");
  }
  int err = tryLock(fd);
  if (err == 0) return opened;
  if (err == EWOULDBLOCK) return FileLock();
  return Fail(PathError("lock", path, err));
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  return lockFile(path, /*create=*/true);
}

Result<FileLock> FileLock::TryAcquireDir(const std::string& dir,
                                         const std::string& name) {
  // The directory first: whoever removes or renames the file lets go of
  // nothing, so a second process cannot get this far by locking a new file.
  auto fd = openDir(dir);
  if (!fd) return Fail(fd.error());
  FileLock dir_lock;
  dir_lock.dir_handle_ = *fd;  // closed on every way out
  if (int err = tryLock(*fd); err != 0) {
    if (err == EWOULDBLOCK) return FileLock();
    return Fail(PathError("lock", dir, err));
  }
  auto file = lockFile(fs::JoinPath(dir, name), /*create=*/true);
  if (!file || !file->held()) return file;
  file->dir_handle_ = std::exchange(dir_lock.dir_handle_, kNone);
  return file;
}

Result<bool> FileLock::HeldElsewhere(const std::string& dir,
                                     const std::string& name) {
  auto fd = openDir(dir);
  if (!fd) {
    if (fd.error().Is(ErrorKind::kNotExist)) return false;
    return Fail(fd.error());
  }
  FileLock dir_lock;
  dir_lock.dir_handle_ = *fd;
  if (int err = tryLock(*fd); err != 0) {
    if (err == EWOULDBLOCK) return true;
    return Fail(PathError("lock", dir, err));
  }
  // Earlier versions of the agent lock only the file.
  auto file = lockFile(fs::JoinPath(dir, name), /*create=*/false);
  if (!file) {
    if (file.error().Is(ErrorKind::kNotExist)) return false;
    return Fail(file.error());
  }
  return !file->held();
}

void FileLock::release() {
  if (handle_ != kNone) unlockAndClose(handle_);
  if (dir_handle_ != kNone) unlockAndClose(dir_handle_);
  handle_ = kNone;
  dir_handle_ = kNone;
}

}  // namespace quorin::lock
