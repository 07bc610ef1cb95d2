#include "datadir/datadir.h"

#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"

namespace quorin::datadir {
namespace {

// `quorin-agent status` takes the lock for an instant to see whether an agent
// holds it. An agent that starts in that instant must not take it for another
// agent: a held lock is tried again a few times, about 100 ms in all, before
// it counts as held.
constexpr int kLockAttempts = 6;
constexpr std::chrono::milliseconds kLockRetryPause(20);

}  // namespace

Result<std::string> Default() {
  std::string explicit_dir = env::Get("QUORIN_AGENT_DATA").value_or("");
  if (!explicit_dir.empty()) return fs::CleanPath(explicit_dir);
  if (auto config = env::UserConfigDir(); config && !config->empty()) {
    return fs::JoinPath(*config, "quorin-agent");
  }
  auto home = env::UserHomeDir();
  if (!home) return Fail(home.error());
  return fs::JoinPath(*home, ".quorin-agent");
}

Result<std::string> Resolve(const std::string& explicit_dir) {
  if (!explicit_dir.empty()) return explicit_dir;
  return Default();
}

Status Check(const std::string& dir) {
  Status st = fs::CheckPrivateDir(dir, "data directory");
  if (!st && st.error().Is(ErrorKind::kNotExist)) return {};
  return st;
}

Result<lock::FileLock> Lock(const std::string& dir) {
  // Before anything is opened in it: whoever else can write the directory
  // could hold the lock for ever, or plant links for our writes to follow.
  if (Status st = Check(dir); !st) return Fail(st.error());
  for (int attempt = 1;; ++attempt) {
    auto lock = lock::FileLock::TryAcquireDir(dir, kLockFile);
    if (!lock || lock->held()) return lock;
    if (attempt == kLockAttempts) break;
    std::this_thread::sleep_for(kLockRetryPause);
  }
  return Fail("another quorin-agent is already running with data directory " +
              dir);
}

Result<bool> AgentRunning(const std::string& dir) {
  return lock::FileLock::HeldElsewhere(dir, kLockFile);
}

}  // namespace quorin::datadir
