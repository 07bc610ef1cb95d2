#include "enroll/data_dir.h"

#include "credential/store.h"
#include "platform/fs.h"

namespace quorin::enroll {

Result<std::string> ResolveDataDir(const std::string& explicit_dir) {
  if (!explicit_dir.empty()) return explicit_dir;
  return credential::DefaultDataDir();
}

Result<lock::FileLock> LockDataDir(const std::string& dir) {
  // Before anything is opened in it: whoever else can write the directory
  // could hold the lock for ever, or plant links for our writes to follow.
  if (Status st = credential::CheckDataDir(dir); !st) return Fail(st.error());
  auto lock = lock::FileLock::TryAcquire(fs::JoinPath(dir, kLockFileName));
  if (lock && !lock->held()) {
    return Fail("another quorin-agent is already running with data directory " +
                dir);
  }
  return lock;
}

}  // namespace quorin::enroll
