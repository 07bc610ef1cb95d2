// An exclusive lock on a file, for "only one process at a time" rules such as
// one agent per data directory. The lock belongs to this process's own open of
// the file (POSIX flock, Windows LockFileEx), so a second attempt fails even
// from the same process, and the system drops it when the process ends however
// it ends: a crash never leaves a stale lock. Children never inherit it (the
// descriptor is close-on-exec, the handle not inheritable), so a tunnel client
// that outlives the agent for a moment cannot block the next start.
//
// The lock file is created empty (mode 0600; owner-only access on Windows) and
// is never deleted: removing it would let a process that opened the old file
// and one that created a new file both believe they hold the lock.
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
  // parent directory has ErrorKind::kNotExist and nothing is created.
  static Result<FileLock> TryAcquire(const std::string& path);

  FileLock() = default;  // holds nothing
  FileLock(FileLock&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Whether this object holds the lock.
  bool held() const { return handle_ != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void Release();  // unlocks and closes; holds nothing afterwards

  intptr_t handle_ = kNone;  // descriptor or HANDLE of the locked open file
};

}  // namespace quorin::lock

#endif  // QUORIN_PLATFORM_LOCK_H_
