#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/os_error.h"
#include "platform/write_all_posix.h"

namespace quorin::fs {
namespace {

using platform::PathError;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// What stands at a name in place of a regular file, for an error.
const char* whatIsThere(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "an unknown kind of file";
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string CleanPath(std::string_view p) { return CleanPosixPath(p); }
std::string JoinPath(std::string_view a, std::string_view b) {
  return JoinPosixPath(a, b);
}
std::string DirName(std::string_view p) { return PosixDir(p); }

Status MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir + ": not a directory");
  }
  // The parent is everything before the last element.
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  while (i > 0 && dir[i - 1] != '/') --i;
  if (i > 0) --i;
  if (i > 0) {
    if (auto made = MakeDirs(dir.substr(0, i), mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or "dir/." of an existing directory.
    if (IsDir(dir)) return {};
    return Fail(PathError("mkdir", dir, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit,
                             std::string_view what) {
  // O_NOFOLLOW: a link is refused, not read through (to /dev/zero, say, or
  // someone else's file). O_NONBLOCK: a FIFO opens at once instead of
  // waiting for a writer, to be refused below.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A link (ELOOP) or a socket (ENXIO) says what it is better than the
    // open's error does.
    struct stat st;
    if (!platform::IsNotExistCode(err) && ::lstat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
      return Fail(internal::NotRegularFile(path, whatIsThere(st.st_mode)));
    }
    return Fail(PathError("open", path, err));
  }
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(internal::NotRegularFile(path, whatIsThere(st.st_mode)));
  }
  if (static_cast<uintmax_t>(st.st_size) > limit) {
    return Fail(internal::TooLarge(path, limit, what));
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    // One byte more than the bound allows shows a file that grew past it.
    size_t room = limit - data.size();
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > room) {
      return Fail(internal::TooLarge(path, limit, what));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

// Whether someone other than root and us can rename entries of the parent
// `parent` of the directory `dir`: its owner can (and could always give
// itself the write permission), and so can its group and others when they
// may write to it, unless the sticky bit keeps each user to their own
// entries, as in /tmp.
Status checkParent(const std::string& parent, const std::string& dir,
                   std::string_view what) {
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) {
    return Fail(PathError("stat", parent, errno));
  }
  const std::string named =
      std::string(what) + " " + dir + ": parent " + parent;
  const std::string why =
      ", who could move the " + std::string(what) + " away; ";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(named + " is owned by another user (uid " +
                std::to_string(st.st_uid) + ")" + why +
                "use a directory of your own");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return Fail(named + " is writable by other users" + why + "run chmod go-w " +
                parent + " or chmod +t " + parent);
  }
  return {};
}

// The directories above `dir`, up to the root: those of the path as given
// (made absolute), where a link in the path could be swapped, and those of
// the path the links lead to, where the directory really is.
std::vector<std::string> parentsOf(const std::string& dir) {
  std::vector<std::string> paths;
  if (!dir.empty() && dir[0] == '/') {
    paths.push_back(CleanPath(dir));
  } else if (char* cwd = ::getcwd(nullptr, 0)) {
    paths.push_back(JoinPath(cwd, dir));
    std::free(cwd);
  }
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    paths.push_back(real);
    std::free(real);
  }
  std::vector<std::string> parents;
  for (std::string path : paths) {
    for (std::string up = DirName(path); up != path;
         path = up, up = DirName(up)) {
      if (std::find(parents.begin(), parents.end(), up) == parents.end()) {
        parents.push_back(up);
      }
    }
  }
  return parents;
}

}  // namespace

Status CheckPrivateDir(const std::string& dir, std::string_view what) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(PathError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid()) {
    return Fail(std::string(what) + " " + dir +
                " is owned by another user (uid " + std::to_string(st.st_uid) +
                "); use a directory of your own");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Fail(std::string(what) + " " + dir +
                " is writable by other users; run chmod 700 " + dir);
  }
  for (const std::string& parent : parentsOf(dir)) {
    if (Status ok = checkParent(parent, dir, what); !ok) return ok;
  }
  return {};
}

namespace internal {
namespace {

class PosixWriteOps : public WriteOps {
 public:
  ~PosixWriteOps() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      return Fail(PathError("remove", path, errno));
    }
    return {};
  }

  Status CreateNew(const std::string& path, unsigned mode) override {
    path_ = path;
    do {
      fd_ = ::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return Fail(PathError("open", path, errno));
    return {};
  }

  Status OpenExisting(const std::string& path) override {
    path_ = path;
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return Fail(PathError("open", path, errno));
    return {};
  }

  Status Write(std::string_view data) override {
    if (int err = platform::WriteAll(fd_, data); err != 0) {
      return Fail(PathError("write", path_, err));
    }
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(PathError("sync", path_, errno));
    return {};
  }

  Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    return fs::Rename(from, to);
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::unique_ptr<WriteOps> NativeWriteOps() {
  return std::make_unique<PosixWriteOps>();
}

}  // namespace internal

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(PathError("rename", from + " " + to, errno));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR, so its error is only the real one when it
  // says something else (unlink of a directory differs between systems).
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", path, err));
}

Status Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  return {};
}

}  // namespace quorin::fs
