// An exclusive lock for "only one process at a time" rules such as one agent
// per data directory. The lock belongs to this process's own open of a file
// or directory (POSIX flock, Windows LockFileEx), so a second attempt fails
// even from the same process, and the system drops it when the process ends
// however it ends: a crash never leaves a stale lock. Children never inherit
// it (descriptors are close-on-exec, handles not inheritable), so a tunnel
// client that outlives the agent for a moment cannot block the next start.
//
// A lock file is created empty (mode 0600; owner-only access on Windows) and
// is never deleted: removing it would let a process that opened the old file
// and one that created a new file both believe they hold the lock. Someone
// else may still remove it, which is why a directory is locked with
// TryAcquireDir: on POSIX the directory itself is locked, and on Windows the
// open lock file cannot be removed or renamed.
#ifndef QUORIN_PLATFORM_LOCK_H_
#define QUORIN_PLATFORM_LOCK_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace quorin::lock {

class FileLock {
 public:
  // Opens `path` (creating it when missing, never following a symbolic link
  // at its last element) and tries once to lock it, without waiting. A lock
  // held elsewhere is not an error: the result then holds nothing. Open errors
  // are the platform's ("open /x/agent.lock: permission denied"); a missing
  // parent directory has ErrorKind::kNotExist and nothing is created. On
  // Windows the file cannot be deleted or renamed while it is open here.
  static Result<FileLock> TryAcquire(const std::string& path);

  // The lock of the directory `dir`, which nothing done to the files in it
  // lets go: tries once, without waiting, to lock `dir` itself (on POSIX)
  // and then the file `name` in it as TryAcquire does. The file keeps out
  // programs that lock only the file (earlier versions of the agent), and on
  // Windows, which cannot lock a directory, it is the lock. When either is
  // held elsewhere the result holds nothing, and neither stays locked. A
  // missing `dir` has ErrorKind::kNotExist.
  static Result<FileLock> TryAcquireDir(const std::string& dir,
                                        const std::string& name);

  // Whether another process holds the lock of TryAcquireDir(dir, name). It
  // is taken for an instant when it is free, so whoever starts in that
  // instant must try again. Creates nothing: no `dir`, and on Windows no
  // file `name`, means no holder.
  static Result<bool> HeldElsewhere(const std::string& dir,
                                    const std::string& name);

  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)),
        dir_handle_(std::exchange(other.dir_handle_, kNone)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNone);
      dir_handle_ = std::exchange(other.dir_handle_, kNone);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Whether this object holds the lock.
  bool held() const { return handle_ != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  // TryAcquire, but a missing file is created only when `create` says so
  // (else it is an error of kind kNotExist).
  static Result<FileLock> lockFile(const std::string& path, bool create);
  void release();  // unlocks and closes; holds nothing afterwards

  intptr_t handle_ = kNone;      // descriptor or HANDLE of the locked file
  intptr_t dir_handle_ = kNone;  // descriptor of the locked directory (POSIX)
};

}  // namespace quorin::lock

#endif  // QUORIN_PLATFORM_LOCK_H_
