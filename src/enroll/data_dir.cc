#include "enroll/data_dir.h"

#include <chrono>
#include <thread>

#include "credential/store.h"

namespace quorin::enroll {

namespace {

// `quorin-agent status` takes the lock for an instant to see whether an agent
// holds it. An agent that starts in that instant must not take it for another
// agent: a held lock is tried again a few times, about 100 ms in all, before
// it counts as held.
constexpr int kLockAttempts = 6;
constexpr std::chrono::milliseconds kLockRetryPause(20);

}  // namespace

Result<std::string> ResolveDataDir(const std::string& explicit_dir) {
  if (!explicit_dir.empty()) return explicit_dir;
  return credential::DefaultDataDir();
}

Result<lock::FileLock> LockDataDir(const std::string& dir) {
  // Before anything is opened in it: whoever else can write the directory
  // could hold the lock for ever, or plant links for our writes to follow.
  if (Status st = credential::CheckDataDir(dir); !st) return Fail(st.error());
  for (int attempt = 1;; ++attempt) {
    auto lock = lock::FileLock::TryAcquireDir(dir, kLockFileName);
    if (!lock || lock->held()) return lock;
    if (attempt == kLockAttempts) break;
    std::this_thread::sleep_for(kLockRetryPause);
  }
  return Fail("another quorin-agent is already running with data directory " +
              dir);
}

Result<bool> AgentRunning(const std::string& dir) {
  return lock::FileLock::HeldElsewhere(dir, kLockFileName);
}

}  // namespace quorin::enroll
